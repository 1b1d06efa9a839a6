// The collision guard's verdicts as caps, brake demand, holds and GPS words.

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "drive/brake_response.hpp"
#include "gps_section_rig.hpp"
#include "law_rig.hpp"
#include "support/log_capture.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;

// The obstacle verdicts on plain structs: the frame, the section's memory and tuning, and the
// tick's cap; the outcome of each verdict is carried on as the glue keeps it.
struct ObstacleRig {
  shm::TelemetrySnapshot frame = testing::live_frame();
  ObstacleVerdictMemory memory;
  config::TuningConfig tuning;
  bool coach = false;
  bool maneuver_active = false;
  std::optional<ScanOutcome> kept;  // the verdict the tick before kept
  sections::ObstacleCapsOutput out;

  ObstacleRig() { frame.nav_distance_m = 900.0f; }

  // One verdict at loop time `now`, speed `speed`; the tick's speed after it, from a cap of `cap`.
  AppliedSpeed verdict(const CollisionVerdict& v, double now, float speed, double cap = 30.0) {
    frame.speed_ms = speed;
    sections::ObstacleCapsInputs in{frame};
    in.now = now;
    in.v = static_cast<double>(speed);
    in.coach = coach;
    in.maneuver_active = maneuver_active;
    in.verdict = v;
    in.previous_outcome = kept;
    kept = v.outcome;
    out = sections::obstacle_caps(in, memory, tuning);
    return applied(out.speed, cap);
  }
  bool logged(std::string_view prefix) const {
    return std::any_of(out.log_lines.begin(), out.log_lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

CollisionVerdict make_verdict(ScanOutcome outcome, std::optional<double> cap, std::string reason = {},
                              double observed_at = kT0) {
  CollisionVerdict v;
  v.outcome = outcome;
  v.cap_ms = cap;
  v.reason = std::move(reason);
  v.observed_at = observed_at;
  return v;
}

TEST(ObstacleCaps, ATruckStopsForABlockOnTheFirstReport) {
  ObstacleRig rig;
  auto v = make_verdict(ScanOutcome::Blocked, 0.0);
  v.distance_m = 1.2;
  auto t = rig.verdict(v, kT0, 5.0f);
  EXPECT_EQ(t.cap, 0.0);
  EXPECT_EQ(t.cap_reason, "physical_obstacle");
  // 1.2 m ahead at 5 m/s leaves no way for a planned stop: everything the brakes give.
  EXPECT_EQ(t.decel_demand, braking::kLawFullDecel);
  EXPECT_TRUE(t.stop_requested);
  EXPECT_TRUE(t.gps_speed_hold);
  EXPECT_EQ(rig.out.word_override, "OBSTACLE STOP");
}

// A block at a known distance asks for the deceleration that stops the truck 1.2 m short of it once
// the brakes have built up, not for a pedal by the overspeed: a laden truck's brakes give less
// per pedal and come later. Far enough away for less than 1 m/s^2 and under the cap, it waits.
TEST(ObstacleCaps, ABlockAheadAsksForTheStopsDeceleration) {
  struct Case {
    double distance, cap;
    float v;
    double decel;
  };
  const Case cases[] = {
      {35.5, 12.5, 11.0f, braking::stop_decel(11.0, 35.5, 1.2, braking::kPriorDelayS)},  // 2.08 m/s^2
      {25.0, 9.0, 11.0f, braking::stop_decel(11.0, 25.0, 1.2, braking::kPriorDelayS)},
      {90.0, 15.0, 11.0f, 0.0},  // 0.7 m/s^2 would do, and the truck is under the cap
      {3.0, 0.0, 11.0f, braking::kLawFullDecel},
  };
  for (const Case& c : cases) {
    ObstacleRig rig;
    auto v = make_verdict(ScanOutcome::Blocked, c.cap);
    v.distance_m = c.distance;
    const auto t = rig.verdict(v, kT0, c.v);
    EXPECT_NEAR(t.decel_demand, c.decel, 1e-9) << c.distance;
    EXPECT_EQ(t.brake_demand, 0.0) << c.distance;
  }
}

// The glue scans the path through the guard, keeps the verdict for the status and the route
// follower, and applies the request to the tick.
TEST(ObstacleCaps, TheGlueKeepsTheGuardsVerdictAndAppliesItsRequest) {
  testing::LogCapture logs;
  GpsSectionRig rig;
  rig.frame.speed_ms = 5.0f;
  auto v = make_verdict(ScanOutcome::Blocked, 0.0);
  v.distance_m = 1.2;
  rig.guard->verdicts = {v};
  auto t = rig.context(kT0);
  GpsTick tick;
  const std::vector<native::LaneCurve> lanes{forward_lane(0, 0, 200)};
  autopilot::physical_obstacle_caps(rig.state, t->ctx, tick, lanes, 0.0);
  EXPECT_EQ(rig.guard->scans, 1);
  EXPECT_EQ(t->ctx.cap, 0.0);
  EXPECT_EQ(t->ctx.cap_reason, "physical_obstacle");
  EXPECT_EQ(t->ctx.decel_demand, braking::kLawFullDecel);
  EXPECT_TRUE(t->ctx.flags.stop_requested);
  EXPECT_EQ(tick.word_override, "OBSTACLE STOP");
  ASSERT_TRUE(rig.state.decisions.route_static_obstacle);
  EXPECT_EQ(rig.state.decisions.route_static_obstacle->outcome, ScanOutcome::Blocked);
  const auto lines = logs.messages(config::LogLevel::info);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("GPS physical obstacle: status=Blocked", 0) == 0; }),
            1);
}

// An earlier section's brake demand holds the speed under any verdict that caps.
TEST(ObstacleCaps, AnEarlierBrakeDemandHoldsTheSpeed) {
  ObstacleRig rig;
  rig.frame.speed_ms = 10.0f;
  sections::ObstacleCapsInputs in{rig.frame};
  in.now = kT0;
  in.v = 10.0;
  in.verdict = make_verdict(ScanOutcome::Clear, 30.0);
  EXPECT_FALSE(sections::obstacle_caps(in, rig.memory, rig.tuning).speed.gps_speed_hold);
  in.brake_demand = 0.2;
  EXPECT_TRUE(sections::obstacle_caps(in, rig.memory, rig.tuning).speed.gps_speed_hold);
}

// A block verdict for the box ahead, `d` metres away, with the cap the guard gives it at speed `v`.
CollisionVerdict block_at(double d, double v = 0) {
  auto b = make_verdict(ScanOutcome::Blocked, std::sqrt(std::max(d - 1 - 0.35 * v, 0.0) * 5));
  b.distance_m = d;
  return b;
}

// Once stopped for a block, the truck stays stopped while the block stands: a new observation that
// puts the box a little further (1.1 m, a cap of 0.7 m/s) lets it creep no closer. It drives on
// when a scan sees the path clear or the block has drawn back past the restart room.
TEST(ObstacleCaps, ATruckStoppedForABlockStaysStoppedWhileTheBlockStands) {
  struct Step {
    CollisionVerdict verdict;
    float speed;
    double cap;  // the tick's cap, 30 when the verdict caps nothing
    const char* word;
  };
  const auto clear = make_verdict(ScanOutcome::Clear, std::nullopt);
  const std::vector<Step> steps = {
      {block_at(4.0, 2.0), 2.0f, std::sqrt(2.3 * 5), nullptr},  // approaching: the braking cap
      {block_at(1.0), 0.0f, 0.0, "OBSTACLE STOP"},              // stopped for it
      {block_at(1.1), 0.0f, 0.0, "OBSTACLE STOP"},              // measured a little further: still stopped
      {block_at(2.9), 0.0f, 0.0, "OBSTACLE STOP"},              // within the restart room
      {block_at(3.5), 0.0f, std::sqrt(2.5 * 5), nullptr},       // drawn back: drives up to it again
      {block_at(1.0), 0.0f, 0.0, "OBSTACLE STOP"},
      {clear, 0.0f, 30.0, nullptr},                             // the path seen clear ends the stop
      {block_at(1.1), 0.0f, std::sqrt(0.1 * 5), nullptr},       // a new block is approached afresh
  };
  ObstacleRig rig;
  double now = kT0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto t = rig.verdict(s.verdict, now, s.speed);
    now += 0.2;
    EXPECT_NEAR(t.cap, s.cap, 1e-9) << "step " << i;
    if (s.word) {
      EXPECT_EQ(rig.out.word_override, s.word) << "step " << i;
      EXPECT_TRUE(t.stop_requested) << "step " << i;
    } else {
      EXPECT_FALSE(rig.out.word_override) << "step " << i;
    }
  }
}

TEST(ObstacleCaps, ACoachSlowsForAnUnconfirmedBlockAndStopsOnceConfirmed) {
  ObstacleRig rig;
  rig.coach = true;
  auto v = make_verdict(ScanOutcome::Blocked, 0.0, {}, kT0);
  v.distance_m = 30;
  auto first = rig.verdict(v, kT0, 15.0f);
  EXPECT_NEAR(first.cap, 13.5, 1e-6);
  EXPECT_EQ(first.cap_reason, "physical_obstacle");
  EXPECT_GE(first.decel_demand, 1.44);
  EXPECT_EQ(rig.out.word_override, "CHECK OBSTACLE");
  EXPECT_FALSE(rig.memory.block_confirmed);

  // The next scan rests on a newer observation: confirmed, the verdict's own cap applies.
  v.observed_at = kT0 + 0.1;
  auto second = rig.verdict(v, kT0 + 0.1, 15.0f);
  EXPECT_TRUE(rig.memory.block_confirmed);
  EXPECT_EQ(second.cap, 0.0);
  EXPECT_EQ(rig.out.word_override, "OBSTACLE STOP");
}

TEST(ObstacleCaps, ACoachBlockThatClearsUnconfirmedIsLogged) {
  ObstacleRig rig;
  rig.coach = true;
  rig.verdict(make_verdict(ScanOutcome::Blocked, 0.0), kT0, 15.0f);
  rig.verdict(make_verdict(ScanOutcome::Clear, std::nullopt), kT0 + 0.2, 15.0f);
  EXPECT_THAT(rig.out.log_lines, ::testing::Contains("Cleared transient unconfirmed Blocked after 200 ms"));
}

TEST(ObstacleCaps, ATimeBudgetVerdictHoldsBrieflyOrCaps) {
  ObstacleRig rig;
  const auto budget = make_verdict(ScanOutcome::Limited, 8.0, "collision scan reached its time budget");
  auto t = rig.verdict(budget, kT0, 10.0f);
  EXPECT_EQ(t.cap, 30.0);
  EXPECT_TRUE(t.gps_speed_hold);
  EXPECT_EQ(rig.out.word_override, "CHECK OBSTACLE");
  t = rig.verdict(budget, kT0 + 0.8, 10.0f);
  EXPECT_TRUE(t.gps_speed_hold);
  t = rig.verdict(budget, kT0 + 0.9, 10.0f);
  EXPECT_FALSE(t.gps_speed_hold);
  EXPECT_FALSE(rig.out.word_override);

  // Above the speed the verdict is an ordinary cap.
  ObstacleRig other;
  t = other.verdict(make_verdict(ScanOutcome::Limited, 12.0, "collision scan reached its time budget"), kT0, 10.0f);
  EXPECT_EQ(t.cap, 12.0);
  EXPECT_EQ(t.cap_reason, "obstacle_scan");
}

TEST(ObstacleCaps, AShortPredictionIsSoftenedToTheHorizonSeam) {
  const std::string horizon = "physical prediction ends before the required stopping horizon";
  {
    ObstacleRig rig;
    testing::mark_missing(rig.frame, "nav_distance_m");
    auto t = rig.verdict(make_verdict(ScanOutcome::Limited, 5.0, horizon), kT0, 20.0f);
    EXPECT_NEAR(t.cap, 17.0, 1e-5);  // max(5, 0.85 x 20)
    EXPECT_NEAR(t.decel_demand, 1.2, 1e-9);  // min(1.44 x 3, 0.15 x 8)
  }
  {
    ObstacleRig rig;  // within 45 m of the destination the raw cap applies
    rig.frame.nav_distance_m = 40.0f;
    auto t = rig.verdict(make_verdict(ScanOutcome::Limited, 5.0, horizon), kT0, 20.0f);
    EXPECT_EQ(t.cap, 5.0);
    EXPECT_NEAR(t.decel_demand, 4.8, 1e-9);  // 0.6 x 8
  }
  {
    ObstacleRig rig;  // a lane change at speed takes no seam cap
    rig.frame.nav_distance_m = 400.0f;
    rig.maneuver_active = true;
    auto t = rig.verdict(make_verdict(ScanOutcome::Limited, 5.0, horizon), kT0, 20.0f);
    EXPECT_EQ(t.cap, 30.0);
  }
}

TEST(ObstacleCaps, APendingObservationHoldsOnlyForTransientRejections) {
  const char* transient[] = {
      "scan unavailable", "completed scan expired", "scene changed during read", "unknown rigid actor vtable",
      "rig geometry changed during read", "road support edge budget exceeded", "selected path changed during scan",
      "own simulation shapes unavailable", "dynamic obstacle moved during scan", "vehicle moved outside scan tolerance",
      "native dependency changed during read", "road support classification budget exceeded",
      "collision scan timed out before checking the route"};
  for (const char* rejection : transient) {
    ObstacleRig rig;
    auto v = make_verdict(ScanOutcome::Unavailable, 0.0, "fresh physical observation pending");
    v.last_rejection = rejection;
    auto t = rig.verdict(v, kT0, 20.0f);
    EXPECT_TRUE(t.gps_speed_hold) << rejection;
    EXPECT_EQ(t.cap, 30.0) << rejection;  // never a cap
    t = rig.verdict(v, kT0 + 0.6, 20.0f);
    EXPECT_FALSE(t.gps_speed_hold) << rejection;  // the hold lasts 0.55 s
  }
  ObstacleRig rig;
  auto v = make_verdict(ScanOutcome::Unavailable, 0.0, "fresh physical observation pending");
  v.last_rejection = "Scan unavailable";  // exact texts only
  auto t = rig.verdict(v, kT0, 20.0f);
  EXPECT_FALSE(t.gps_speed_hold);
  EXPECT_EQ(t.cap, 30.0);
}

TEST(ObstacleCaps, TheGuardsPlaceholderIsAShortHoldAndNeverCaps) {
  ObstacleRig rig;
  auto v = CollisionVerdict::timed_out();
  v.outcome = ScanOutcome::Unavailable;
  v.reason = "fresh physical observation pending";
  auto t = rig.verdict(v, kT0, 12.0f);
  EXPECT_EQ(t.cap, 30.0);
  EXPECT_EQ(t.brake_demand, 0.0);
  EXPECT_TRUE(t.gps_speed_hold);
}

TEST(ObstacleCaps, ALaneRejoinCapIsNamedForItself) {
  ObstacleRig rig;
  auto v = make_verdict(ScanOutcome::Limited, 6.0, "rejoin");
  v.rejoin = true;
  auto t = rig.verdict(v, kT0, 10.0f);
  EXPECT_EQ(t.cap_reason, "lane_rejoin");
}

// A clear sweep at 80 km/h reaches 0.45 s of driving past the stopping distance: while a later
// look is pending it covers the stop for that long at an unchanged speed, less when the truck has
// sped up, and not at all once a block was seen or when it swept a lane change's start.
TEST(ObstacleCaps, AClearSweepCoversTheStopWhileItsReachLasts) {
  const float v = 80 / 3.6f;
  const auto pending = make_verdict(ScanOutcome::Unavailable, std::nullopt, "fresh physical observation pending");
  struct Case {
    const char* name;
    double age_s;   // since the clear sweep's scene was observed
    float speed;    // now
    std::optional<CollisionVerdict> then;  // a verdict after the clear one
    bool changing_lane;
    bool covers;
  };
  const Case cases[] = {
      {"0.3 s on at the same speed", 0.3, v, std::nullopt, false, true},
      {"0.3 s on, a look still pending", 0.3, v, pending, false, true},
      {"0.3 s on, slower", 0.3, v - 2, std::nullopt, false, true},
      {"0.5 s on: past its reach", 0.5, v, std::nullopt, false, false},
      {"0.3 s on, 1 m/s faster", 0.3, v + 1, std::nullopt, false, false},
      {"a block seen since", 0.3, v, block_at(40, v), false, false},
      {"swept as a lane change began", 0.3, v, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObstacleRig rig;
    rig.maneuver_active = c.changing_lane;
    rig.verdict(make_verdict(ScanOutcome::Clear, std::nullopt, {}, kT0), kT0 + 0.1, v);
    if (c.then) rig.verdict(*c.then, kT0 + 0.2, v);
    EXPECT_EQ(sections::clear_sweep_covers_stop(rig.memory, kT0 + c.age_s, c.speed), c.covers);
  }
}

TEST(ObstacleCaps, TheFirstVerdictLogsAndASteadyClearDoesNot) {
  ObstacleRig rig;
  const std::string_view line = "GPS physical obstacle: status=Clear confirmed=false cap=None";
  rig.verdict(make_verdict(ScanOutcome::Clear, std::nullopt), kT0, 10.0f);
  EXPECT_TRUE(rig.logged(line));
  rig.verdict(make_verdict(ScanOutcome::Clear, std::nullopt), kT0 + 3, 10.0f);
  EXPECT_FALSE(rig.logged(line));
  EXPECT_EQ(rig.memory.last_clear_at, kT0 + 3);
}

}  // namespace
}  // namespace drovara::drive::test
