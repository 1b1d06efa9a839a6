// The route lanes builder reading a second process: the stand-in game lays out scenarios S1 and
// S4 side by side in one image, and the walk through the real reader gives the lanes it gives on
// the same image in fake memory.

#include <gtest/gtest.h>

#include <vector>

#include "game_host_image.hpp"
#include "native/game_process.hpp"
#include "native/route_lanes.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace drovara::native {
namespace {

class RouteLanesEndToEnd : public testing::GameHostImage {};

struct EndToEndWalk {
  itinerary::GpsRoute route;
  LaneCurve first;
  std::size_t lanes = 0;  // what the walk gives
};

std::vector<LaneCurve> walk_route(const NativeRead& reader, const EndToEndWalk& w, std::uint64_t base) {
  std::vector<LaneCurve> lanes{w.first};
  itinerary::RoadInfoCache cache;
  const auto grew = itinerary::build_route_lanes(reader, lanes, w.route, 1, 50, 650, compiled_eut2_build(), base,
                                                 &cache, 0x40);
  EXPECT_TRUE(grew) << grew.error().message();
  return lanes;
}

TEST_F(RouteLanesEndToEnd, TheWalkThroughTheGameProcessMatchesTheFake) {
  const GameBuild& build = compiled_eut2_build();
  testing::ImageBuilder b;
  b.pe_header(build);
  const testing::ScenarioS1 s1 = testing::scenario_s1(b, build);
  const testing::ScenarioS4 s4 = testing::scenario_s4(b);
  LaneCurve r1_lane = testing::straight_lane_curve(1.75, 0, 1.75, -100);
  r1_lane.length = 100;
  EndToEndWalk walks[2];
  walks[0].route.items = {{{0, 0}, {0, -100}, s1.r1, 0, 0}, {{0, -100}, {0, -130}, s1.j1, 0, 0},
                          {{0, -130}, {0, -230}, s1.r2, 0, 0}};
  walks[0].lanes = 3;
  walks[1].route.items.assign(s4.steps.begin(), s4.steps.end());
  walks[1].lanes = 6;
  for (EndToEndWalk& w : walks) w.first = r1_lane;
  start(b, {"--start=1.75,0,-50,0"});

  auto game = open_game_process(info.pid);
  ASSERT_TRUE(game) << describe_memory_error(game.error()) << output();
  const auto verified = verify_game_build(**game, "eut2", compiled_game_builds());
  ASSERT_TRUE(verified) << describe_memory_error(verified.error());
  const std::uint64_t base = verified->module_base;
  const auto fake = b.memory();
  for (const EndToEndWalk& w : walks) {
    SCOPED_TRACE(w.lanes);
    const auto real = walk_route(**game, w, base);
    const auto expected = walk_route(*fake, w, base);
    ASSERT_EQ(expected.size(), w.lanes);
    ASSERT_EQ(real.size(), expected.size());
    for (std::size_t i = 0; i < real.size(); ++i) EXPECT_TRUE(itinerary::lane_curve_equals(real[i], expected[i])) << i;
  }
  stop();
}

}  // namespace
}  // namespace drovara::native
