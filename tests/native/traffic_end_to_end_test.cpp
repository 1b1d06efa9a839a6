// The controller's traffic read against a second process: the stand-in game lays out the lane
// fixture with its truck standing at the player's proxy.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "game_host_image.hpp"
#include "native/game_traffic_picture.hpp"
#include "native/traffic_read.hpp"
#include "platform/clock.hpp"
#include "shm/shm_link.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native {
namespace {

class TrafficEndToEnd : public testing::GameHostImage {};

TEST_F(TrafficEndToEnd, TheRedLightAheadComesFromTheGameProcess) {
  const GameBuild& build = compiled_eut2_build();
  testing::ImageBuilder b;
  b.pe_header(build);
  const testing::LaneFixture f = testing::lane_fixture(b, build);
  start(b, {"--start=0.3,0,-20,0"});

  auto link = shm::ShmLink::create(std::string("eut2"));
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->connect(true, std::chrono::seconds(30))) << output();
  // The first frames may come before the truck's first step.
  std::optional<shm::TelemetrySnapshot> frame;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto read = link->read_telemetry();
        if (read) frame = std::move(*read);
        return frame && frame->pos_z < -10;
      },
      std::chrono::seconds(30)))
      << output();
  ASSERT_EQ(frame->game_process_id, info.pid);
  EXPECT_NEAR(frame->pos_x, 0.3, 1e-6);
  EXPECT_NEAR(frame->pos_z, -20, 1e-6);

  EXPECT_NEAR(frame->pos_y, 0, 1e-6);
  // The real opener and the system's reader.
  awareness::AwarenessCache cache(platform::system_clock());
  TrafficRequest red;
  red.red_light = true;
  const TrafficSnapshot s = awareness::get_traffic_snapshot(cache, *frame, red);
  EXPECT_EQ(s.status, "available") << s.message.value_or("");
  ASSERT_TRUE(s.lane_view) << s.message.value_or("no message");
  EXPECT_EQ(s.lane_view->lane_kind, "Road lane");
  ASSERT_TRUE(s.lane_view->light_ahead);
  EXPECT_EQ(s.lane_view->light_ahead->state, "red");
  EXPECT_EQ(s.lane_view->light_ahead->distance_m, 30.0);

  // What the controller asks of the picture it is handed.
  GameTrafficPicture picture(platform::system_clock());
  const auto ahead = picture.light_ahead(*frame);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->state, "red");
  EXPECT_EQ(picture.light_state_by_id(*frame, s.lane_view->light_ahead->id), "red");
  stop();
}

}  // namespace
}  // namespace drovara::native
