// A route merge before a junction driven tick by tick through the scenario runner: the truck on
// the left lane of a two-lane road must reach the right lane, the only one that leads on through
// the junction, while a car drives in that lane beside it. The runner moves the truck in the game
// image, shows the blinker the step asked for and gives the step the car in its traffic picture.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "gps/lane_path_drive.hpp"
#include "support/scenario_runner.hpp"
#include "support/traffic_image.hpp"
#include "support/two_lane_road.hpp"

namespace drovara::gps {
namespace merge_scenario_test {

using testing::TwoLaneRoad;

testing::ScenarioWorld two_lane_merge_world(testing::ImageBuilder& b, const native::GameBuild& build) {
  const TwoLaneRoad road = testing::two_lane_road(b, build, {200, true, false});
  testing::ScenarioWorld w;
  native::LaneCurve left = testing::straight_lane_curve(0, 0, 0, -200);
  left.geometry.lateral_offset = TwoLaneRoad::kLeftOffset;
  native::LaneCurve right = left;
  right.geometry.lateral_offset = TwoLaneRoad::kRightOffset;
  w.track = {left};
  w.junction_lanes = {false};
  w.lane_objects = {road.left_lane};
  w.parallel = {{0, right, road.right_lane}};
  w.route_length_m = road.route_m();
  w.destination.id = "00000000000000d5";
  w.destination.z = -road.route_m();
  w.destination.route_entries = 4;
  return w;
}

testing::Scenario merge_with_a_car_in_the_gap() {
  testing::Scenario s;
  s.name = "a route merge before a junction with a car in the gap";
  s.map = two_lane_merge_world;
  s.start_along_m = 20;
  s.speed = {{0, 10}};
  // In the right lane level with the truck, 3 m/s faster: it holds the gap for a while.
  s.traffic = {{TwoLaneRoad::kRightOffset, -22, 0, -13, 0}};
  s.duration_s = 16;
  s.end_at_m = 185;
  s.expect.words = {"GPS STEER", "CHECK LANE", "LANE CHANGE"};
  return s;
}

TEST(MergeScenario, ACarInTheGapHoldsTheMergeUntilItHasGoneBy) {
  const testing::Scenario scenario = merge_with_a_car_in_the_gap();
  LanePathDrive drive;
  testing::RunnerOptions options;
  options.lane_changes_allowed = true;
  options.signals = true;
  options.traffic_picture = true;
  const testing::ScenarioReport r = testing::run_scenario(scenario, drive, options);
  EXPECT_EQ(testing::missed_expectation(scenario, r), "");
  ASSERT_FALSE(r.ticks.empty());

  // The first ticks hold the lane for the car.
  EXPECT_EQ(r.ticks.front().word, "CHECK LANE");
  EXPECT_EQ(r.ticks.front().cap_reason, "traffic gap");
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < r.ticks.size() && !start; ++i)
    if (r.ticks[i].maneuver_active) start = i;
  ASSERT_TRUE(start) << "the merge never started";
  const testing::ScenarioTick& at_start = r.ticks[*start];
  EXPECT_EQ(at_start.word, "LANE CHANGE");
  // The move is steered as a lane change until it is complete.
  for (std::size_t i = *start; i < r.ticks.size() && r.ticks[i].maneuver_active; ++i)
    EXPECT_EQ(r.ticks[i].word, "LANE CHANGE") << r.ticks[i].time;
  EXPECT_EQ(at_start.cap_reason, "route merge started");
  EXPECT_GT(at_start.time, 1.0) << "held while the car was beside";
  // By then the car's rear is ahead of the truck's front.
  const double car_rear_z = -22 - 13 * at_start.time + 2.5;
  EXPECT_LT(car_rear_z, at_start.z - 4.0);
  for (std::size_t i = 0; i < *start; ++i) {
    EXPECT_EQ(r.ticks[i].word, "CHECK LANE") << r.ticks[i].time;
    EXPECT_LT(std::fabs(r.ticks[i].cross), 0.3) << "the lane was held";
  }

  // The merge ends in the right lane, with the truck on its line, before the junction.
  const testing::ScenarioTick& last = r.ticks.back();
  EXPECT_FALSE(last.maneuver_active);
  EXPECT_NEAR(last.cross, TwoLaneRoad::kRightOffset - TwoLaneRoad::kLeftOffset, 0.35);
  EXPECT_LT(last.travelled, 200.0);
  for (const testing::ScenarioTick& t : r.ticks) EXPECT_TRUE(t.steer) << t.time << " " << t.word;
  EXPECT_LT(r.max_steer_jump, 0.3) << "the move starts at about a quarter of the lock and eases off";
  EXPECT_LT(r.cross_max_m, TwoLaneRoad::kRightOffset - TwoLaneRoad::kLeftOffset + 0.3) << "no overshoot";
}

}  // namespace merge_scenario_test
}  // namespace drovara::gps
