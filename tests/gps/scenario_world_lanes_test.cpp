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

class ScenarioWorldLanes : public testing::GameHostImage {
 protected:
  // Starts the host on the scenario text and opens its process as the controller does; the
  // module base of the verified build, none when a step failed (reported).
  std::optional<std::uint64_t> open_host(const char* scenario) {
    std::ofstream(dir / "scenario.json") << scenario;
    start_scenario(dir / "scenario.json");
    const auto frame = first_frame();
    EXPECT_TRUE(frame) << output();
    if (!frame) return std::nullopt;
    auto opened = native::open_game_process(frame->game_process_id);
    EXPECT_TRUE(opened) << native::describe_memory_error(opened.error());
    if (!opened) return std::nullopt;
    game = std::move(*opened);
    const auto verified = native::verify_game_build(*game, "eut2", native::compiled_game_builds());
    EXPECT_TRUE(verified) << native::describe_memory_error(verified.error());
    if (!verified) return std::nullopt;
    return verified->module_base;
  }
  std::unique_ptr<native::ProcessMemory> game;
};

TEST_F(ScenarioWorldLanes, TheLanesOfEachPieceAreNeighboursInTheGamesRoadData) {
  const tools::Scenario scenario = two_lanes();
  const tools::ScenarioWorld world(scenario);
  const auto base = open_host(kTwoLanes);
  ASSERT_TRUE(base);
  const native::GameBuild& build = native::compiled_eut2_build();

  const auto& left = world.lane_segments({"main", "", 0, 0});
  const auto& right = world.lane_segments({"main", "", 1, 0});
  ASSERT_EQ(left.size(), 3u);
  ASSERT_EQ(right.size(), 3u);
  for (std::size_t piece = 0; piece < 3; ++piece) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    const auto to_left =
        lane_maneuvers::find_neighbour_lane(*game, *base, build, right[piece].lane, -3.6);
    ASSERT_TRUE(to_left);
    EXPECT_EQ(to_left->address, left[piece].lane);
    EXPECT_EQ(to_left->match, lane_maneuvers::NeighbourMatch::Side);
    const auto to_right =
        lane_maneuvers::find_neighbour_lane(*game, *base, build, left[piece].lane, 4.5);
    ASSERT_TRUE(to_right);
    EXPECT_EQ(to_right->address, right[piece].lane);
    EXPECT_EQ(to_right->match, lane_maneuvers::NeighbourMatch::Side);
  }
  stop();
}

// A two-way road: the oncoming lane lies beside the road's own lane in the game's road data but
// runs the other way, so it is no lane to change into; its curves run the road backwards.
TEST_F(ScenarioWorldLanes, AnOncomingLaneIsNoNeighbourToChangeInto) {
  constexpr const char* kTwoWay = R"({
    "schema": 1, "name": "two way",
    "roads": [{"id": "r", "lanes": 1, "oncoming_lanes": 1, "start": {"x": 0, "z": 0, "heading_deg": 0},
               "pieces": [{"straight": 150}, {"arc": {"radius": 250, "angle_deg": 20}}]}],
    "route": ["r"],
    "traffic": [{"id": "car", "place": {"on": "r", "lane": 0, "oncoming": true, "along": 30},
                 "profile": [{"time": 0, "speed_kmh": 60}]}],
    "truck": {"place": {"on": "r", "lane": 0, "along": 20}}
  })";
  auto scenario = tools::parse_scenario(kTwoWay);
  ASSERT_TRUE(scenario) << scenario.error().message;
  const tools::ScenarioWorld world(*scenario);
  const auto base = open_host(kTwoWay);
  ASSERT_TRUE(base);

  const auto& own = world.lane_segments({"r", "", 0, 0});
  const auto& oncoming = world.lane_segments({"r", "", 0, 0, true});
  ASSERT_EQ(own.size(), 2u);
  ASSERT_EQ(oncoming.size(), 2u);
  // The oncoming lane's first curve is the arc's, on its inside 3.6 m left of the road's lane.
  EXPECT_NEAR(oncoming[0].curve->length, (250 - 3.6) * 20 * 3.14159265358979 / 180, 0.05);
  for (std::size_t piece = 0; piece < 2; ++piece) {
    EXPECT_FALSE(lane_maneuvers::find_neighbour_lane(*game, *base, native::compiled_eut2_build(),
                                                     own[piece].lane, -3.6))
        << "piece " << piece;
  }
  // The car drives its lane away from the route's way.
  EXPECT_EQ(world.vehicles().at(0).path.size(), 2u);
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
