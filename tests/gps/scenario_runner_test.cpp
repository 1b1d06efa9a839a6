// Multi-tick drives through the synthetic map: the runner moves the truck in the game image, the
// GPS drive step reads it back each tick, and the route-gap operations bridge holes in the live
// lane data. The drive here follows the lane under the truck; the scenarios are the runner's.

#include "support/scenario_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gps/lane_path_drive.hpp"

namespace drovara::gps {
namespace {

using testing::LaneUnderTruckDrive;
using testing::ScenarioReport;
using testing::ScenarioTick;

ScenarioReport run_and_check(const testing::Scenario& scenario) {
  LaneUnderTruckDrive drive;
  const ScenarioReport report = testing::run_scenario(scenario, drive);
  EXPECT_EQ(testing::missed_expectation(scenario, report), "") << scenario.name;
  return report;
}

TEST(ScenarioRunner, StraightRoadThroughAJunctionStaysOnTheLine) {
  const ScenarioReport r = run_and_check(testing::straight_road_scenario());
  ASSERT_FALSE(r.ticks.empty());
  EXPECT_EQ(r.count_word("GPS STEER"), r.ticks.size());
  EXPECT_GT(r.ticks.back().travelled, 214) << "the truck moved in the image and the reader followed";
  EXPECT_EQ(r.steer_jumps, 0u);
  EXPECT_TRUE(r.stops.empty());
  EXPECT_GT(r.reads, 0u);
  for (const ScenarioTick& t : r.ticks) EXPECT_EQ(t.passes, 1);
  // The route-gap description is due once a second.
  std::size_t evidence = 0;
  for (const ScenarioTick& t : r.ticks) evidence += t.gap_evidence ? 1 : 0;
  EXPECT_NEAR(static_cast<double>(evidence), r.ticks.back().time, 1.5);
  EXPECT_NE(r.ticks[40].gap_evidence.value_or(r.ticks[60].gap_evidence.value_or("")).find("same_route: true"),
            std::string::npos);
}

TEST(ScenarioRunner, JunctionTurnToTheLeftWithBoundedError) {
  const ScenarioReport r = run_and_check(testing::junction_turn_scenario());
  ASSERT_FALSE(r.ticks.empty());
  // Off R1 at x 1.75 onto R2 at x -1.75.
  EXPECT_NEAR(r.ticks.back().x, -1.75, 0.2);
  EXPECT_LT(r.max_steer_jump, 0.2);
}

// The live lane data is missing from 2.0 s to 3.0 s. At 6 m/s the remembered path carries the
// truck through the whole second, the cap falling from 5 m/s after 0.45 s; at 20 m/s bridging
// ends 0.45 s after the last good path and the truck brakes until the lane is back.
TEST(ScenarioRunner, ALaneHoleBridgedSlowlyWithTheFallingCap) {
  const ScenarioReport r = run_and_check(testing::lane_hole_scenario(6));
  std::size_t in_hole = 0;
  for (const ScenarioTick& t : r.ticks) {
    if (t.time < 2.0 - 1e-9 || t.time >= 3.0 - 1e-9) {
      EXPECT_EQ(t.word, "GPS STEER") << t.time;
      continue;
    }
    ++in_hole;
    SCOPED_TRACE(t.time);
    EXPECT_TRUE(t.bridged);
    EXPECT_EQ(t.word, "WAIT MATCH");
    ASSERT_TRUE(t.steer);
    const double age = t.time - 1.95;  // the last good path
    if (age <= 0.45) {
      EXPECT_TRUE(std::isinf(t.cap_ms)) << "the remembered cap: none";
    } else {
      EXPECT_NEAR(t.cap_ms, 5.0 * (1.2 - age) / 0.75, 1e-6);
    }
  }
  EXPECT_EQ(in_hole, 20u);
  // The tick 1.0 s after the capture.
  const ScenarioTick& late = r.ticks[59];
  EXPECT_NEAR(late.time, 2.95, 1e-9);
  EXPECT_NEAR(late.cap_ms, 1.333, 1e-3);
  EXPECT_LT(r.ticks[60].speed, 4.0) << "the truck slowed under the cap";
  EXPECT_EQ(r.ticks.back().word, "GPS STEER");
}

TEST(ScenarioRunner, ALaneHoleAtSpeedIsGivenUpAfterFortyFiveHundredths) {
  const ScenarioReport r = run_and_check(testing::lane_hole_scenario(20));
  double last_bridged = -1, first_given_up = -1;
  for (const ScenarioTick& t : r.ticks) {
    if (t.bridged) last_bridged = t.time;
    if (t.word == "NO LANE" && first_given_up < 0) first_given_up = t.time;
    if (t.word == "NO LANE") {
      EXPECT_FALSE(t.steer);
    }
  }
  EXPECT_NEAR(last_bridged, 2.35, 1e-9) << "0.40 s after the capture at 1.95 s; 0.45 s is past by a hair";
  EXPECT_NEAR(first_given_up, 2.40, 1e-9);
  EXPECT_EQ(r.ticks.back().word, "GPS STEER");
  EXPECT_LT(r.ticks[60].speed, 20.0) << "braking while the lane was missing";
}

}  // namespace
}  // namespace drovara::gps

namespace drovara::gps {
namespace {

// The program's route follower on the same map.
ScenarioReport drive_lane_path(const testing::Scenario& scenario) {
  LanePathDrive drive;
  const ScenarioReport report = testing::run_scenario(scenario, drive);
  EXPECT_EQ(testing::missed_expectation(scenario, report), "") << scenario.name;
  if (std::getenv("DROVARA_SCENARIO_TRACE")) {
    for (const ScenarioTick& t : report.ticks) {
      std::printf("%6.2f %7.2f v %5.2f x %6.3f %-14s %-14s cap %7.3f att %d cur %d %s%s\n", t.time, t.travelled,
                  t.speed, t.cross, t.word.c_str(), t.step_word.c_str(), t.cap_ms, t.attempts, t.cursor_changes,
                  t.bridged ? "bridged " : "", t.crossing.value_or("").c_str());
    }
  }
  return report;
}

TEST(LanePathScenario, Probe) {
  for (const auto& s : {testing::company_entry_scenario(), testing::end_of_lanes_scenario(),
                        testing::cursor_change_scenario(1), testing::cursor_change_scenario(2),
                        testing::reroute_scenario(), testing::crossing_car_scenario()}) {
    std::printf("== %s\n", s.name.c_str());
    drive_lane_path(s);
  }
}

}  // namespace
}  // namespace drovara::gps
