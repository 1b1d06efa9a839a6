// The controller's traffic read against a second process: the stand-in game lays out the lane
// fixture with its truck standing at the player's proxy.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "game_host_image.hpp"
#include "native/game_traffic_picture.hpp"
#include "native/traffic_read.hpp"
#include "platform/clock.hpp"
#include "shm/shm_link.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native {
namespace {

class TrafficEndToEnd : public testing::GameHostImage {};

// Vehicles are matched by position, so both reads must also list them in the same order. Numbers
// are compared exactly, with no tolerance, because both sides come from the same bytes and the
// same frame. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_same_vehicles(const std::vector<TrafficVehicle>& got, const std::vector<TrafficVehicle>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].distance_m, want[i].distance_m);
    EXPECT_EQ(got[i].path_distance, want[i].path_distance);
    EXPECT_EQ(got[i].chain_extent, want[i].chain_extent);
    EXPECT_EQ(got[i].ahead_m, want[i].ahead_m);
    EXPECT_EQ(got[i].speed, want[i].speed);
    EXPECT_EQ(got[i].speed_known, want[i].speed_known);
    EXPECT_EQ(got[i].in_path, want[i].in_path);
    EXPECT_EQ(got[i].same_lane, want[i].same_lane);
    EXPECT_EQ(got[i].parked, want[i].parked);
    // The counts must agree before the loop below uses one index for both lists.
    ASSERT_EQ(got[i].footprints.size(), want[i].footprints.size());
    for (std::size_t f = 0; f < got[i].footprints.size(); ++f) {
      for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_EQ(got[i].footprints[f].corners[c].x, want[i].footprints[f].corners[c].x);
        EXPECT_EQ(got[i].footprints[f].corners[c].z, want[i].footprints[f].corners[c].z);
      }
    }
  }
}

TEST_F(TrafficEndToEnd, TheRedLightAheadComesFromTheGameProcess) {
  const GameBuild& build = compiled_eut2_build();
  testing::ImageBuilder b;
  b.pe_header(build);
  const testing::LaneFixture f = testing::lane_fixture(b, build);
  // The first three start values come back as the truck's x, y and z in the frame checked below.
  start(b, {"--start=0.3,0,-20,0"});

  auto link = shm::ShmLink::create(std::string("eut2"));
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->connect(true, std::chrono::seconds(30))) << output();
  // The first frames may come before the truck's first step.
  std::optional<shm::TelemetrySnapshot> frame;
  ASSERT_TRUE(testing::eventually(
      [&] {
        // A failed read leaves the previous frame in place, and polling goes on until the time
        // limit.
        auto read = link->read_telemetry();
        if (read) frame = std::move(*read);
        // The truck starts at z -20, so a frame still at z 0 does not pass, while the first one
        // with the real position does.
        return frame && frame->pos_z < -10;
      },
      std::chrono::seconds(30)))
      << output();
  // The traffic read gets its target from the frame, so this makes sure the vehicles and lights
  // below come from the process this test started.
  ASSERT_EQ(frame->game_process_id, info.pid);
  EXPECT_NEAR(frame->pos_x, 0.3, 1e-6);
  EXPECT_NEAR(frame->pos_z, -20, 1e-6);

  EXPECT_NEAR(frame->pos_y, 0, 1e-6);
  // The real opener and the system's reader.
  awareness::AwarenessCache cache(platform::system_clock());
  TrafficRequest red;
  red.red_light = true;
  // The cache is new and holds no earlier snapshot, so this call has to read the other process.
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
  // The id comes from the snapshot taken through the separate cache above, so an id has to mean
  // the same light to both readers.
  EXPECT_EQ(picture.light_state_by_id(*frame, s.lane_view->light_ahead->id), "red");
  stop();
}

TEST_F(TrafficEndToEnd, TheVehiclesAroundTheTruckComeFromTheGameProcess) {
  const GameBuild& build = compiled_eut2_build();
  testing::ImageBuilder b;
  b.pe_header(build);
  const testing::TrafficFixture t = testing::traffic_fixture(b, build);
  start(b, {"--start=0.3,0,-20,0"});
  const auto frame = first_frame();
  ASSERT_TRUE(frame) << output();
  ASSERT_EQ(frame->game_process_id, info.pid);

  TrafficRequest red;
  red.red_light = true;
  awareness::AwarenessCache cache(platform::system_clock());
  const TrafficSnapshot s = awareness::get_traffic_snapshot(cache, *frame, red);
  EXPECT_EQ(s.status, "available") << s.message.value_or("");
  EXPECT_FALSE(s.partial);
  // Both lists are optional, and they are dereferenced below, so a missing one has to end the test
  // here.
  ASSERT_TRUE(s.vehicles && s.parked) << s.message.value_or("no message");
  // The same image read in-process gives the same vehicles.
  const auto fake = b.memory();
  // The builder still holds the image the other process was given. With the same frame and
  // request, the way the memory is read is the only difference between the two snapshots.
  const TrafficSnapshot in_process = awareness::read_traffic(*fake, *frame, red);
  ASSERT_TRUE(in_process.vehicles);
  // Without this count, two empty lists would compare as equal and the test would prove nothing.
  EXPECT_EQ(in_process.vehicles->size(), 3u);
  expect_same_vehicles(*s.vehicles, *in_process.vehicles);
  expect_same_vehicles(*s.parked, *in_process.parked);

  // The driver-assist brake follows the AI vehicle 40 m ahead at 8 m/s: at 20 m/s the truck
  // brakes, at 8 m/s it does not.
  GameTrafficPicture picture(platform::system_clock());
  // Only the last request value, the truck's speed, differs between the two calls. At 20 m/s the
  // truck closes in at 12 m/s and the brake is 0.48; at 8 m/s the gap no longer shrinks and the
  // result is exactly zero.
  EXPECT_NEAR(picture.lead_vehicle_brake(*frame, LeadFollowRequest{4, 2, 15, 37, 20}), 0.48, 1e-9);
  EXPECT_EQ(picture.lead_vehicle_brake(*frame, LeadFollowRequest{4, 2, 15, 37, 8}), 0.0);
  stop();
}

}  // namespace
}  // namespace drovara::native
