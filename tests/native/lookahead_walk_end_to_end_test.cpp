// The lookahead walk reading a second process: the stand-in game lays out scenario S3 with the
// truck's game lane in it, and the walk from that lane through the real reader gives what it
// gives on the same image in fake memory.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "game_host_image.hpp"
#include "native/game_process.hpp"
#include "native/lookahead_walk.hpp"
#include "native/road_items.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native {
namespace {

class LookaheadWalkEndToEnd : public testing::GameHostImage {};

TEST_F(LookaheadWalkEndToEnd, TheWalkThroughTheGameProcessMatchesTheFake) {
  const GameBuild& build = compiled_eut2_build();
  testing::ImageBuilder b;
  b.pe_header(build);
  const testing::ScenarioS3 s = testing::scenario_s3(b);
  // The truck's lane in a group listing R1 then J3, 24 bytes apart.
  const std::uint64_t group = b.alloc(672);
  std::vector<std::uint8_t> entries(48);
  std::memcpy(entries.data(), &s.r1, 8);
  std::memcpy(entries.data() + 24, &s.j3, 8);
  b.game_array(group + 600, entries, 2);
  testing::GameLaneObject lane;
  lane.class_index = 2;
  lane.slot = 1;
  lane.group = group;
  const std::uint64_t game_lane = testing::game_lane_object(b, lane);

  itinerary::GpsRoute route;
  route.items = {{{0, 0}, {0, -100}, s.r1, 0, 0}, {{0, -100}, {-3.5, -140}, s.j3, 0, 0},
                 {{-3.5, -140}, {-3.5, -240}, s.r2, 0, 0}};
  const LaneCurve current = testing::straight_lane_curve(1.75, -100, 1.75, -110);
  itinerary::TruckMotion truck;
  truck.x = 1.75;
  truck.z = -105;
  truck.speed = 5;
  truck.yaw_known = true;
  start(b, {"--start=1.75,0,-105,0"});

  auto game = open_game_process(info.pid);
  ASSERT_TRUE(game) << describe_memory_error(game.error()) << output();
  const auto fake = b.memory();
  const auto real = itinerary::walk_lanes_ahead(**game, game_lane, current, route, truck, std::nullopt, 0x40);
  const auto expected = itinerary::walk_lanes_ahead(*fake, game_lane, current, route, truck, std::nullopt, 0x40);
  ASSERT_TRUE(expected) << expected.error().message();
  ASSERT_TRUE(real) << real.error().message();
  ASSERT_EQ(expected->lanes.size(), 2u);
  EXPECT_EQ(expected->lanes[1].tag, "l");
  ASSERT_EQ(real->lanes.size(), expected->lanes.size());
  for (std::size_t i = 0; i < real->lanes.size(); ++i)
    EXPECT_TRUE(itinerary::lane_curve_equals(real->lanes[i], expected->lanes[i])) << i;
  EXPECT_EQ(real->param, expected->param);
  ASSERT_TRUE(real->param);
  EXPECT_NEAR(*real->param, 0.5, 1e-3);
  EXPECT_EQ(real->next_item, route.items[2]);
  EXPECT_EQ(real->after_stub_lane, expected->after_stub_lane);
  stop();
}

}  // namespace
}  // namespace drovara::native
