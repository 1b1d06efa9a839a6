// Multi-tick drives through the synthetic map: the runner moves the truck in the game image, the
// GPS drive step reads it back each tick, and the route-gap operations bridge holes in the live
// lane data. The drive here follows the lane under the truck; the scenarios are the runner's.

#include "support/scenario_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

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
  return report;
}

// The ticks from `from` s to before `to` s.
std::vector<ScenarioTick> ticks_between(const ScenarioReport& r, double from, double to) {
  std::vector<ScenarioTick> out;
  for (const ScenarioTick& t : r.ticks) {
    if (t.time >= from - 1e-9 && t.time < to - 1e-9) out.push_back(t);
  }
  return out;
}

// The route ends in J1, a company's prefab: the path ends with R1's lane at 100 m, and the truck
// stops 10 m before that lane's end with the 6 m margin of the stop speed.
TEST(LanePathScenario, ACompanyEntryAtTheRoutesEndStopsTenMetresBeforeIt) {
  const ScenarioReport r = drive_lane_path(testing::company_entry_scenario());
  ASSERT_FALSE(r.ticks.empty());
  EXPECT_EQ(r.count_word("COMPANY ENTRY"), r.ticks.size());
  EXPECT_NEAR(r.end_travelled, 84, 0.5);
  // The cap lets the truck stop 10 m before the lane's end (the step places the truck on its lane
  // within a few centimetres of the runner).
  for (const ScenarioTick& t : r.ticks) {
    ASSERT_TRUE(t.steer) << t.time;
    const double to_stop = 100 - (t.travelled - 0.1) - 10;
    EXPECT_LE(t.cap_ms, std::sqrt(4 * std::max(to_stop - 6 - 0.9 * t.speed, 0.0))) << t.time;
  }
  EXPECT_EQ(r.ticks.back().cap_ms, 0);
  EXPECT_EQ(r.steer_jumps, 0u);
}

// The route ends at B: past R1's lane nothing is known, the truck waits for the route and stops
// before the end of its lanes, at a cap of exactly 0 there.
TEST(LanePathScenario, TheEndOfTheKnownLanesStopsTheTruckBeforeIt) {
  const ScenarioReport r = drive_lane_path(testing::end_of_lanes_scenario());
  ASSERT_FALSE(r.ticks.empty());
  EXPECT_EQ(r.count_word("WAIT ROUTE"), r.ticks.size());
  EXPECT_GT(r.end_travelled, 90.0);
  EXPECT_LT(r.end_travelled, 100 - 5.0);
  EXPECT_EQ(r.ticks.back().cap_ms, 0);
  // A wait with a cap of exactly 0 is stepped twice; nothing was remembered to bridge it with.
  EXPECT_EQ(r.ticks.back().passes, 2);
  for (const ScenarioTick& t : r.ticks) EXPECT_FALSE(t.bridged) << t.time;
}

// The game moves the lane cursor once during each step of half a second: every step retries
// once, on the record the cursor now names, and the truck drives on as if nothing happened.
TEST(LanePathScenario, ALaneCursorMovingOnceAStepCostsOneRetry) {
  const ScenarioReport r = drive_lane_path(testing::cursor_change_scenario(1));
  const auto changed = ticks_between(r, 1.0, 1.5);
  ASSERT_EQ(changed.size(), 10u);
  for (const ScenarioTick& t : changed) {
    SCOPED_TRACE(t.time);
    EXPECT_EQ(t.cursor_changes, 1);
    EXPECT_EQ(t.record_reads, 2) << "the retry read the truck's record again";
    EXPECT_EQ(t.step_word, "GPS STEER");
    EXPECT_EQ(t.passes, 1);
    EXPECT_FALSE(t.bridged);
  }
  for (const ScenarioTick& t : ticks_between(r, 0, 1.0)) EXPECT_EQ(t.record_reads, 1) << t.time;
  EXPECT_EQ(r.count_word("GPS STEER"), r.ticks.size());
  EXPECT_EQ(r.steer_jumps, 0u);
}

// The cursor moves during the retry as well: the step says "RECHECK". The remembered route
// carries the truck for 0.45 s at 10 m/s; after that the word stands and the truck brakes, and
// once the cursor holds still the drive goes on.
TEST(LanePathScenario, ALaneCursorMovingOnEveryAttemptIsARecheck) {
  const ScenarioReport r = drive_lane_path(testing::cursor_change_scenario(2));
  const auto changed = ticks_between(r, 1.0, 1.6);
  ASSERT_EQ(changed.size(), 12u);
  for (const ScenarioTick& t : changed) {
    SCOPED_TRACE(t.time);
    EXPECT_EQ(t.cursor_changes, 2);
    EXPECT_EQ(t.record_reads, 2);
    EXPECT_EQ(t.step_word, "RECHECK");
    const double age = t.time - 0.95;  // the last tick with a good path
    if (age < 0.45 - 1e-9) {
      EXPECT_TRUE(t.bridged);
      EXPECT_EQ(t.word, "WAIT MATCH");
      EXPECT_TRUE(t.steer);
    } else {
      EXPECT_FALSE(t.bridged);
      EXPECT_EQ(t.word, "RECHECK");
      EXPECT_FALSE(t.steer);
    }
  }
  EXPECT_LT(changed.back().speed, 10.0) << "braking without steering";
  for (const ScenarioTick& t : ticks_between(r, 1.6, 4)) EXPECT_EQ(t.word, "GPS STEER") << t.time;
  EXPECT_EQ(r.steer_jumps, 0u);
}

// From 1.5 s the route is 40 m longer and the game takes a second to build it: every read of
// it finds the navigation object replaced. The truck keeps its lane and waits for the route,
// capped to stop at the end of the lane, and follows the route again once it is back.
TEST(LanePathScenario, AReroutingGameIsWaitedForAndTheRouteTakenBack) {
  const ScenarioReport r = drive_lane_path(testing::reroute_scenario());
  for (const ScenarioTick& t : ticks_between(r, 0, 1.5)) EXPECT_EQ(t.word, "GPS STEER") << t.time;
  for (const ScenarioTick& t : ticks_between(r, 1.5, 2.5)) {
    SCOPED_TRACE(t.time);
    EXPECT_EQ(t.word, "WAIT ROUTE");
    ASSERT_TRUE(t.steer);
    // Only R1's lane is known: the cap stops the truck at its end, 100 m along.
    const double d = 100 - t.travelled;
    EXPECT_NEAR(t.cap_ms, std::sqrt(4 * (d - 6 - 0.9 * t.speed)), 0.05);
  }
  for (const ScenarioTick& t : ticks_between(r, 2.5, 5)) EXPECT_EQ(t.word, "GPS STEER") << t.time;
  EXPECT_TRUE(r.stops.empty());
}

// Three slow cars hold J1's crossing from about 3.5 s to 18 s. The truck, behind J1's control
// boundary, slows, stands before the junction while they pass, then goes through it; it never
// shares the crossing with a car.
TEST(LanePathScenario, ACarCrossingTheJunctionIsWaitedFor) {
  const testing::Scenario scenario = testing::crossing_car_scenario();
  const ScenarioReport r = drive_lane_path(scenario);
  ASSERT_FALSE(r.ticks.empty());
  ASSERT_EQ(r.stops.size(), 1u);
  EXPECT_LT(r.stops[0], 100 - 4.0) << "the truck's front stays out of the junction";
  double stood = 0;
  for (const ScenarioTick& t : r.ticks) stood += t.speed < 0.05 ? 0.05 : 0;
  EXPECT_GT(stood, 2.0);
  EXPECT_GT(r.count_word("CROSS TRAFFIC"), 0u);
  std::optional<double> went;  // the first tick moving again after the stop
  for (const ScenarioTick& t : r.ticks) {
    SCOPED_TRACE(t.time);
    if (t.crossing) {
      EXPECT_EQ(t.word, *t.crossing);
    }
    if (!went && t.travelled > r.stops[0] + 0.5) went = t.time;
    // The truck (front 4 m, rear 3 m from its point) over the crossing lane at 115 m, and a car
    // (4.5 m by 1.8 m) across the truck's lane at x 1.75 ± 1.25.
    const bool truck_in = t.travelled + 4 >= 115 - 0.9 && t.travelled - 3 <= 115 + 0.9;
    for (const testing::ScriptedVehicle& car : scenario.traffic) {
      const double x = car.x + car.vx * t.time;
      const bool car_in = x + 2.25 >= 1.75 - 1.25 && x - 2.25 <= 1.75 + 1.25;
      EXPECT_FALSE(truck_in && car_in);
    }
  }
  ASSERT_TRUE(went);
  EXPECT_GT(*went, 13.0) << "after the last car's front had passed";
  EXPECT_TRUE(r.reached_end) << "through J1 onto R2";
}

// The one-second holes in the live lane data, with the program's route follower: the step says
// "NO LANE" for every tick of the hole and the control step's remembered route covers what it can.
TEST(LanePathScenario, LaneHolesAreBridgedAsTheRunnersOwnDriveSees) {
  struct Row {
    double speed;
    double bridged_until;  // the last bridged tick
  };
  for (const Row& row : {Row{6, 2.95}, Row{20, 2.35}}) {
    SCOPED_TRACE(row.speed);
    const ScenarioReport r = drive_lane_path(testing::lane_hole_scenario(row.speed));
    for (const ScenarioTick& t : ticks_between(r, 2.0, 3.0)) {
      SCOPED_TRACE(t.time);
      EXPECT_EQ(t.step_word, "NO LANE");
      EXPECT_EQ(t.bridged, t.time <= row.bridged_until + 1e-9);
      EXPECT_EQ(t.word, t.bridged ? "WAIT MATCH" : "NO LANE");
    }
    EXPECT_EQ(r.ticks.back().word, "GPS STEER");
  }
}

// S1 straight through J1 with the program's route follower: the lane walk follows J1's lane
// object and the route's lanes after it count as known however short; back on a road, R2, less
// than the lane horizon (120 m) of route is left and the truck waits for more.
TEST(LanePathScenario, StraightThroughTheJunctionUntilTheRouteRunsShort) {
  testing::Scenario scenario = testing::straight_road_scenario();
  scenario.expect.words = {"GPS STEER", "WAIT ROUTE"};
  scenario.expect.max_cross_m = 0.2;
  scenario.expect.rms_cross_m = 0.05;
  const ScenarioReport r = drive_lane_path(scenario);
  for (const ScenarioTick& t : r.ticks) {
    SCOPED_TRACE(t.time);
    if (t.travelled < 129.5) {
      EXPECT_EQ(t.word, "GPS STEER");
    } else if (t.travelled > 130.5) {
      EXPECT_EQ(t.word, "WAIT ROUTE");
    }
  }
  EXPECT_GT(r.count_word("WAIT ROUTE"), 0u);
  EXPECT_EQ(r.steer_jumps, 0u);
}

}  // namespace
}  // namespace drovara::gps
