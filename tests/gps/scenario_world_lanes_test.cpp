// The stand-in game's roads as the lane-change planner reads them: the lanes of each road piece
// are neighbours in the game's road data, read from the host process with the real process
// reader, and the player's lane record follows the truck onto the lane it has moved to.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "../native/game_host_image.hpp"
#include "gps/lane_maneuvers.hpp"
#include "native/game_build.hpp"
#include "native/game_process.hpp"
#include "scenario_world.hpp"

namespace drovara::gps {
namespace {

// Two lanes 3.6 m apart over a straight, a curve (its outer lane 1.26 m longer than its inner
// one) and a straight; a one-lane road after it.
constexpr const char* kTwoLanes = R"({
  "schema": 1, "name": "two lanes",
  "roads": [
    {"id": "main", "lanes": 2, "start": {"x": 0, "z": 0, "heading_deg": 0},
     "pieces": [{"straight": 150}, {"arc": {"radius": 300, "angle_deg": 20}}, {"straight": 200}]}
  ],
  "route": ["main"],
  "truck": {"place": {"on": "main", "lane": 1, "along": 20}}
})";

tools::Scenario two_lanes() {
  auto s = tools::parse_scenario(kTwoLanes);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : tools::Scenario{};
}

class ScenarioWorldLanes : public testing::GameHostImage {};

TEST_F(ScenarioWorldLanes, TheLanesOfEachPieceAreNeighboursInTheGamesRoadData) {
  const tools::Scenario scenario = two_lanes();
  const tools::ScenarioWorld world(scenario);
  std::ofstream(dir / "scenario.json") << kTwoLanes;
  start_scenario(dir / "scenario.json");
  const auto frame = first_frame();
  ASSERT_TRUE(frame) << output();
  auto game = native::open_game_process(frame->game_process_id);
  ASSERT_TRUE(game) << native::describe_memory_error(game.error());
  const auto verified = native::verify_game_build(**game, "eut2", native::compiled_game_builds());
  ASSERT_TRUE(verified) << native::describe_memory_error(verified.error());
  const native::GameBuild& build = native::compiled_eut2_build();

  const auto& left = world.lane_segments({"main", "", 0, 0});
  const auto& right = world.lane_segments({"main", "", 1, 0});
  ASSERT_EQ(left.size(), 3u);
  ASSERT_EQ(right.size(), 3u);
  for (std::size_t piece = 0; piece < 3; ++piece) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    const auto to_left =
        lane_maneuvers::find_neighbour_lane(**game, verified->module_base, build, right[piece].lane, -3.6);
    ASSERT_TRUE(to_left);
    EXPECT_EQ(to_left->address, left[piece].lane);
    EXPECT_EQ(to_left->match, lane_maneuvers::NeighbourMatch::Side);
    const auto to_right =
        lane_maneuvers::find_neighbour_lane(**game, verified->module_base, build, left[piece].lane, 4.5);
    ASSERT_TRUE(to_right);
    EXPECT_EQ(to_right->address, right[piece].lane);
    EXPECT_EQ(to_right->match, lane_maneuvers::NeighbourMatch::Side);
  }
  stop();
}

// The player's lane record, as one frame writes it: the lane it names at +136.
std::uint64_t proxy_lane(tools::ScenarioWorld& world, const tools::WorldTruck& truck) {
  const auto writes = world.frame(0.1, 0.1, truck);
  for (const auto& w : writes) {
    if (w.address != world.player_proxy() || w.bytes.size() < 144) continue;
    std::uint64_t lane = 0;
    std::memcpy(&lane, w.bytes.data() + 136, 8);
    return lane;
  }
  return 0;
}

TEST(ScenarioWorldTruckLane, TheTrucksRecordFollowsItOntoTheLaneItIsIn) {
  const tools::Scenario scenario = two_lanes();
  tools::ScenarioWorld world(scenario);
  const auto& left = world.lane_segments({"main", "", 0, 0});
  const auto& right = world.lane_segments({"main", "", 1, 0});
  ASSERT_FALSE(left.empty());
  ASSERT_FALSE(right.empty());
  // Heading north (-z) on the first straight: lane 1 is at x = +1.8, lane 0 at x = -1.8.
  struct Case {
    double x;
    std::uint64_t lane;
  };
  const Case cases[] = {{1.8, right[0].lane}, {0.3, right[0].lane}, {-0.3, left[0].lane},
                        {-1.8, left[0].lane}, {1.6, right[0].lane}};
  for (const Case& c : cases) {
    SCOPED_TRACE("x " + std::to_string(c.x));
    EXPECT_EQ(proxy_lane(world, {c.x, -40, 0, 0}), c.lane);
  }
}

}  // namespace
}  // namespace drovara::gps
