/*
 * Drives sections::holding_cruise one tick at a time on hand-made inputs and checks the pedals,
 * key presses, event messages and carried-over state that result. A test sets the frame, the
 * features and the tick, then calls run() for a single evaluation or next() to move the clock and
 * record the pedals commanded as well. Before calling the law, run() fills in the tick fields that
 * depend on the frame, the histories and the shared state; afterwards it applies the requested
 * actions through the rig and keeps the returned shared state for the next tick. Parameterised
 * tables cover the branches and their thresholds, while CruiseApproach closes the loop with a
 * small simulated cruise control. The last test checks the separate strong-braking log line
 * without the fixture.
 */
#include "drive/longitudinal_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "law_rig.hpp"

namespace drovara::drive::test {
namespace {

using Strings = std::vector<std::string>;
// Multiplying by this turns km/h into m/s, the unit of the frame and the tick: 72 km/h becomes 20
// m/s. Dividing by it turns m/s back into km/h.
constexpr double kKmh = 1 / 3.6;

// GoogleTest builds a new fixture for each test and each table row, so memory, histories and
// shared state carry over between ticks but not between cases.
class LongitudinalTest : public ::testing::Test {
 protected:
  // The driver override is on and the hard limiter off unless a test says otherwise, so the
  // limiter's braking cannot mix with the law under test. The clock starts at 1000, which leaves
  // room for times a few seconds in the past.
  LongitudinalTest() {
    features.driver_override = true;
    features.speed_limiter = false;
    tick.now = 1000;
    tick.dt = 0.05;
  }
  // The law on this tick's inputs; the fixture carries out its requests and keeps what it shares
  // with the controller state, as the step does.
  LongitudinalOutput run() {
    // Overwritten on every call, so a test sets the speed through rig.frame.speed_ms; a value put
    // straight into tick.v is lost. The same goes for the other tick fields assigned below.
    tick.v = rig.frame.speed_ms;
    // The law sees the highest brake and throttle in the histories, not the latest. Both vectors
    // start with a 0.0 because max_element on an empty range would return an end iterator that
    // must not be dereferenced.
    tick.own_brake_max = *std::max_element(brake_history.begin(), brake_history.end());
    tick.own_throttle_max = *std::max_element(throttle_history.begin(), throttle_history.end());
    // States 2, 3 and 4 count as an engaged red-light hold; 0, the default, does not.
    tick.red_hold_engaged = red_hold_state >= 2 && red_hold_state <= 4;
    // Without any report the lead feed is not fresh. A report exactly acc_feed_timeout_s old still
    // counts as fresh.
    tick.fresh_lead_feed = lead_reported_at && tick.now - *lead_reported_at <= rig.settings.acc_feed_timeout_s;
    tick.shared = shared;
    auto out = sections::holding_cruise({rig.frame, features, tick}, memory, {rig.settings, rig.tuning});
    // The requests are applied before the shared state is taken over, so presses and events of
    // this tick can be checked as soon as run() returns.
    rig.actuator.apply(tick.now, out.actions);
    shared = out.shared;
    return out;
  }
  // One tick `dt` later; the pedals commanded join their histories as the step's end does.
  LongitudinalOutput next(double dt = 0.05) {
    // Only the clock moves by this argument; tick.dt, the step the integral uses, stays as the
    // test set it. next(1.5) is therefore one late tick, not 30 ticks of 50 ms.
    tick.now += dt;
    const auto out = run();
    // The pedals are added after the law has run, so a command counts as the controller's own from
    // the following tick on. A test that calls run() directly leaves the histories as they were.
    throttle_history.push_back(out.throttle);
    brake_history.push_back(out.brake);
    return out;
  }

  LawRig rig;
  LongitudinalShared shared;             // what the law shares with the controller state
  std::vector<double> brake_history{0.0};  // the controller's own commands, oldest first
  std::vector<double> throttle_history{0.0};
  std::optional<double> lead_reported_at;  // the lead-vehicle feed's last report
  std::uint8_t red_hold_state = 0;
  // Written by the law itself: the speed integral, the standstill latch, the brake press count and
  // the earliest time cruise may engage. Tests set these beforehand to start in the middle of a
  // situation.
  LongitudinalMemory memory;
  config::Features features;
  LongitudinalTick tick;
};

// ---- Throttle law -----------------------------------------------------------------------

struct ThrottleCase {
  // Becomes part of the GoogleTest case name, so it has to be unique in its table and use only
  // letters, digits and underscores. The other tables passed to INSTANTIATE_TEST_SUITE_P need the
  // same.
  const char* name;
  // target and v are in m/s, and dt in seconds.
  double target, v, integral_before, dt;
  bool overspeed_brake, stop_cap_active;
  double throttle, brake, integral_after;
};

class ThrottleLaw : public LongitudinalTest, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(ThrottleLaw, FollowsTheTarget) {
  const ThrottleCase& c = GetParam();
  // With cruise control off the law has to work the pedals itself, which is why the test expects
  // the source \"throttle\" and no key press in every row.
  features.use_cruise_control = false;
  features.overspeed_brake = c.overspeed_brake;
  tick.stop_cap_active = c.stop_cap_active;
  tick.target = c.target;
  tick.dt = c.dt;
  memory.speed_integral = c.integral_before;
  rig.frame.speed_ms = static_cast<float>(c.v);
  const auto out = run();
  EXPECT_NEAR(out.throttle, c.throttle, 1e-6);
  EXPECT_NEAR(out.brake, c.brake, 1e-6);
  // The integral is checked next to the pedals because it carries into the next tick: a wrong
  // value here would only show later as a drifting throttle.
  EXPECT_NEAR(memory.speed_integral, c.integral_after, 1e-6);
  EXPECT_EQ(shared.speed_source, "throttle");
  EXPECT_TRUE(rig.presses().empty());
}

// The rows fit throttle = 0.28 * error + integral, the integral growing by 0.05 * error * dt. One
// m/s below the target for 0.05 s adds 0.0025 and gives 0.2825. The integral stays between 0 and
// 0.45 and the throttle ends at 1. At 0.5 m/s too fast the integral only drains; at 0.75 it is
// cleared and the truck coasts. Overspeed braking takes 0.12 per m/s, so 2 m/s over gives 0.24,
// and 10 m/s over is capped at 0.6.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThrottleLaw,
    ::testing::Values(
        ThrottleCase{"far_below_saturates", 20, 10, 0, 0.05, true, false, 1.0, 0, 0.025},
        ThrottleCase{"one_below", 20, 19, 0, 0.05, true, false, 0.2825, 0, 0.0025},
        ThrottleCase{"integral_capped", 20, 19, 0.449, 0.25, true, false, 0.28 + 0.45, 0, 0.45},
        ThrottleCase{"slightly_above_drains_integral", 20, 20.5, 0.2, 0.05, true, false, 0.2 - 0.00125 - 0.14, 0,
                     0.2 - 0.00125},
        ThrottleCase{"integral_never_negative", 20, 20.5, 0.0, 0.05, true, false, 0, 0, 0},
        ThrottleCase{"above_coasts", 20, 20.75, 0.3, 0.05, true, false, 0, 0, 0},
        ThrottleCase{"overspeed_brakes", 20, 22, 0.3, 0.05, true, false, 0, 0.24, 0},
        ThrottleCase{"overspeed_brake_capped", 20, 30, 0, 0.05, true, false, 0, 0.6, 0},
        ThrottleCase{"no_overspeed_brake_coasts", 20, 22, 0, 0.05, false, false, 0, 0, 0},
        ThrottleCase{"stop_cap_brakes_anyway", 20, 22, 0, 0.05, false, true, 0, 0.24, 0},
        ThrottleCase{"exactly_0_3_is_a_speed", 0.3, 0, 0, 0.05, true, false, 0.084 + 0.00075, 0, 0.00075},
        ThrottleCase{"infinite_target_gives_nothing", std::numeric_limits<double>::infinity(), 10, 0, 0.05, true,
                     false, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Cruise branch on recorded frames ---------------------------------------------------

struct CruiseCase {
  const char* name;
  double target_kmh, cruise_kmh, v_kmh;
  // adaptive decides whether a fresh lead report matters: with it the law leaves cruise for the
  // throttle, without it cruise goes on.
  bool gps_drive, lead_fresh, lead_stale, adaptive;
  // In seconds: -1 means engagement is already allowed, 5 means it is still blocked for five
  // seconds.
  double engage_after;  // relative to now
  Strings presses;
  // The expected shared.speed_source: \"cruise\" while the game holds the speed, \"throttle\"
  // while the law works the pedal.
  const char* mode;
  double brake;
};

class CruiseBranch : public LongitudinalTest, public ::testing::WithParamInterface<CruiseCase> {};

TEST_P(CruiseBranch, WorksTheGamesCruiseControl) {
  const CruiseCase& c = GetParam();
  features.gps_drive = c.gps_drive;
  features.adaptive_speed = c.adaptive;
  // Reports 1 s and 5 s old lie on either side of the feed timeout. With neither flag set there is
  // no report at all.
  if (c.lead_fresh) lead_reported_at = tick.now - 1.0;
  if (c.lead_stale) lead_reported_at = tick.now - 5.0;
  memory.cruise_engage_after = tick.now + c.engage_after;
  tick.target = c.target_kmh * kKmh;
  rig.frame.cruise_control_ms = static_cast<float>(c.cruise_kmh * kKmh);
  rig.frame.speed_ms = static_cast<float>(c.v_kmh * kKmh);
  const auto out = run();
  EXPECT_EQ(rig.presses(), c.presses);
  EXPECT_EQ(shared.speed_source, c.mode);
  EXPECT_NEAR(out.brake, c.brake, 1e-5);
  // On cruise the law must leave the throttle at exactly zero, while the brake may still be used
  // on top, as the overspeed row shows.
  if (std::string(c.mode) == "cruise") {
    EXPECT_EQ(out.throttle, 0.0);
  }
}

// A set speed 1 km/h off is left alone, one 4 km/h off gets a single step press in the right
// direction. The overspeed row is 10 km/h, or 2.78 m/s, too fast and brakes with 0.1 per m/s,
// about 0.278, a lower gain than the 0.12 of the throttle law. A drive on GPS or a target of 30
// km/h stays on the throttle.
INSTANTIATE_TEST_SUITE_P(
    Frames, CruiseBranch,
    ::testing::Values(
        CruiseCase{"one_kmh_off_no_adjustment", 80, 79, 79, false, false, false, false, -1, {}, "cruise", 0},
        CruiseCase{"set_speed_low_steps_up", 80, 76, 78, false, false, false, false, -1, {"cruiectrlinc"}, "cruise",
                   0},
        CruiseCase{"set_speed_high_steps_down", 80, 84, 80, false, false, false, false, -1, {"cruiectrldec"},
                   "cruise", 0},
        CruiseCase{"overspeed_brakes_over_cruise", 80, 80, 90, false, false, false, false, -1, {}, "cruise",
                   10 * kKmh * 0.1},
        CruiseCase{"engagement_not_yet_allowed", 80, 80, 80, false, false, false, false, 5, {}, "throttle", 0},
        CruiseCase{"gps_drive_uses_throttle", 80, 76, 80, true, false, false, false, -1, {}, "throttle", 0},
        CruiseCase{"below_min_cruise_uses_throttle", 30, 25, 30, false, false, false, false, -1, {}, "throttle", 0},
        CruiseCase{"fresh_lead_with_adaptive_speed", 80, 76, 80, false, true, false, true, -1, {}, "throttle", 0},
        CruiseCase{"fresh_lead_without_adaptive_speed", 80, 76, 80, false, true, false, false, -1, {"cruiectrlinc"},
                   "cruise", 0},
        CruiseCase{"stale_lead_with_adaptive_speed", 80, 76, 80, false, false, true, true, -1, {"cruiectrlinc"},
                   "cruise", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A press moves the game's set speed by its cruise step; one is made only where it leaves the set
// speed closer to the target, that is beyond half a step (and a 0.1 km/h margin).
struct StepCase {
  const char* name;
  double step_kmh;  // cruise_step_kmh, the game's step
  // Positive when the set speed is too low, so that a step up is due; negative when it is too
  // high.
  double gap_kmh;   // target - set speed
  Strings presses;
};

class CruiseStep : public LongitudinalTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(CruiseStep, PressesOnlyWhereAStepComesCloser) {
  const StepCase& c = GetParam();
  rig.settings.cruise_step_kmh = c.step_kmh;
  tick.target = 80 * kKmh;
  rig.frame.cruise_control_ms = static_cast<float>((80 - c.gap_kmh) * kKmh);
  // The truck goes at its set speed, as it would on cruise.
  rig.frame.speed_ms = rig.frame.cruise_control_ms;
  run();
  EXPECT_EQ(rig.presses(), c.presses);
  EXPECT_EQ(shared.speed_source, "cruise");
}

// With a step of 5 the threshold is 2.5 + 0.1 = 2.6 km/h. A gap of 2.8 is worth a press because it
// leaves 2.2 on the other side; a press at 2.5 would leave 2.5 again and could go back and forth
// for ever. For 3.6 the threshold is 1.9, for 1 it is 0.6.
INSTANTIATE_TEST_SUITE_P(
    Gaps, CruiseStep,
    ::testing::Values(StepCase{"step_5_gap_2_8_below_steps_up", 5, 2.8, {"cruiectrlinc"}},
                      StepCase{"step_5_gap_2_8_above_steps_down", 5, -2.8, {"cruiectrldec"}},
                      StepCase{"step_5_gap_2_5_below_stays", 5, 2.5, {}},
                      StepCase{"step_5_gap_2_5_above_stays", 5, -2.5, {}},
                      StepCase{"step_3_6_gap_2_below_steps_up", 3.6, 2.0, {"cruiectrlinc"}},
                      StepCase{"step_3_6_gap_2_above_steps_down", 3.6, -2.0, {"cruiectrldec"}},
                      StepCase{"step_3_6_gap_1_7_below_stays", 3.6, 1.7, {}},
                      StepCase{"step_3_6_gap_1_7_above_stays", 3.6, -1.7, {}},
                      StepCase{"step_1_gap_0_7_steps_up", 1, 0.7, {"cruiectrlinc"}},
                      StepCase{"step_1_gap_0_5_stays", 1, 0.5, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The cruise law over an approach ---------------------------------------------------------
// The law against a plain stand-in for the game's cruise control: engaging takes the speed of
// the moment as the set speed, a step press moves it by the game's step, and once on cruise the
// truck goes at the set speed. Before that the speed runs toward the target at a fixed rate, the
// quickest approach there is.

struct ApproachCase {
  const char* name;
  double step_kmh;     // the game's step and cruise_step_kmh
  double target_kmh;
  double from_kmh;     // speed when the approach starts
  // Has to stay below the width of the engagement window, about 1 km/h around the target, or the
  // simulated speed could jump across it. The fastest row uses 0.4.
  double rate_kmh;     // speed change per 50 ms tick toward the target
  double then_kmh;     // a new target once on cruise; 0 for none
  // For a second target this is half a step plus the 0.1 km/h margin, 2.6 for a step of 5 and 1.9
  // for 3.6, since the law makes no press inside that gap.
  double within_kmh;   // where the set speed must end, from the last target
};

class CruiseApproach : public LongitudinalTest, public ::testing::WithParamInterface<ApproachCase> {
 protected:
  // Ticks until the law has made no press for two seconds; false when it never goes quiet.
  bool run_until_quiet(double& v, double& set, double step) {
    int quiet = 0;
    // 4000 ticks of 50 ms are 200 simulated seconds. A law that keeps stepping up and down ends
    // here with false instead of looping for ever.
    for (int i = 0; i < 4000; ++i) {
      rig.frame.speed_ms = static_cast<float>(set > 0 ? set : v);
      rig.frame.cruise_control_ms = static_cast<float>(set);
      // Remembering the count lets the loop below act only on the presses of this tick, in the
      // order they were made.
      const std::size_t before = rig.presses().size();
      next();
      rig.release_held();
      const Strings all = rig.presses();
      for (std::size_t k = before; k < all.size(); ++k) {
        // The cruise key is a toggle: it takes the current speed as the set speed when cruise is
        // off and clears the set speed when it is on.
        if (all[k] == "cruiectrl") set = set > 0 ? 0 : v;
        if (all[k] == "cruiectrlinc") set += step;
        if (all[k] == "cruiectrldec") set -= step;
      }
      // Quiet ticks count only while cruise is engaged, so the silent run-up to the target does
      // not pass for a settled state. Any press starts the count again, and 40 ticks of 50 ms make
      // the two seconds.
      quiet = all.size() == before && set > 0 ? quiet + 1 : 0;
      if (quiet >= 40) return true;
      // The speed moves by the full rate even close to the target, so it swings around it until
      // the law engages. Once cruise is on, v stays at the speed of engagement and the set speed
      // drives the frame.
      if (set == 0) v += std::copysign(GetParam().rate_kmh * kKmh, tick.target - v);
    }
    return false;
  }
};

TEST_P(CruiseApproach, SetsTheCruiseControlCloseToTheTarget) {
  const ApproachCase& c = GetParam();
  rig.settings.cruise_step_kmh = c.step_kmh;
  const double step = c.step_kmh * kKmh;
  tick.target = c.target_kmh * kKmh;
  double v = c.from_kmh * kKmh;
  double set = 0;
  ASSERT_TRUE(run_until_quiet(v, set, step));
  // The set speed right after engaging must be within 0.5 km/h whatever the step, because a
  // remaining error smaller than half a step would never be corrected.
  EXPECT_NEAR(set / kKmh, c.target_kmh, 0.5) << "engaged at " << v / kKmh << " km/h";
  double last_target = c.target_kmh;
  if (c.then_kmh > 0) {
    tick.target = c.then_kmh * kKmh;
    last_target = c.then_kmh;
    ASSERT_TRUE(run_until_quiet(v, set, step)) << "the set speed is stepped back and forth";
  }
  EXPECT_NEAR(set / kKmh, last_target, c.within_kmh);
  EXPECT_EQ(shared.speed_source, "cruise");
  const Strings presses = rig.presses();
  // Exactly one press of the toggle shows that a new target is reached by steps alone, not by
  // switching cruise off and engaging it again.
  EXPECT_EQ(std::count(presses.begin(), presses.end(), "cruiectrl"), 1) << "engaged once";
}

// With a step of 5, going from about 60 to 68 takes two presses: 65 is still 3 short, more than
// 2.6, and 70 is 2 over, which stays. Going from 90 to 84 takes one, since 85 is only 1 off.
INSTANTIATE_TEST_SUITE_P(
    Approaches, CruiseApproach,
    ::testing::Values(ApproachCase{"from_below_60_step_5", 5, 60, 45, 0.1, 0, 0.5},
                      ApproachCase{"from_below_90_step_5", 5, 90, 75, 0.1, 0, 0.5},
                      ApproachCase{"from_below_60_step_5_quickly", 5, 60, 45, 0.4, 0, 0.5},
                      ApproachCase{"from_above_60_step_5", 5, 60, 66, 0.05, 0, 0.5},
                      ApproachCase{"from_below_60_step_3_6", 3.6, 60, 45, 0.1, 0, 0.5},
                      ApproachCase{"from_below_90_step_3_6", 3.6, 90, 75, 0.1, 0, 0.5},
                      ApproachCase{"from_above_90_step_3_6", 3.6, 90, 96, 0.05, 0, 0.5},
                      ApproachCase{"step_5_up_to_68", 5, 60, 45, 0.1, 68, 2.6},
                      ApproachCase{"step_5_down_to_84", 5, 90, 75, 0.1, 84, 2.6},
                      ApproachCase{"step_3_6_up_to_97", 3.6, 90, 75, 0.1, 97, 1.9},
                      ApproachCase{"step_3_6_down_to_55", 3.6, 60, 45, 0.1, 55, 1.9}),
    [](const auto& info) { return std::string(info.param.name); });

// 10 km/h over the target on cruise makes the law brake, and the new engagement time keeps it from
// engaging cruise again at once.
TEST_F(LongitudinalTest, OverspeedOverCruiseDefersEngagementForThirtySeconds) {
  tick.target = 80 * kKmh;
  rig.frame.cruise_control_ms = static_cast<float>(80 * kKmh);
  rig.frame.speed_ms = static_cast<float>(90 * kKmh);
  run();
  EXPECT_DOUBLE_EQ(memory.cruise_engage_after, tick.now + 30);
}

struct EngageCase {
  const char* name;
  double err;  // target - v, m/s
  double v_kmh;
  bool refuse_button;
  bool engaged;
};

class CruiseEngagement : public LongitudinalTest, public ::testing::WithParamInterface<EngageCase> {};

TEST_P(CruiseEngagement, EngagesCloseToTheTarget) {
  const EngageCase& c = GetParam();
  // The rig lets this button fail. Neither ownership of cruise nor the message may then appear,
  // since nothing was engaged.
  if (c.refuse_button) rig.actuator.failing.insert("cruiectrl");
  rig.frame.speed_ms = static_cast<float>(c.v_kmh * kKmh);
  // The error is added to the speed as the frame stores it, in float. Starting from the double
  // value would shift the error by the rounding and blur the rows right at the 0.5 km/h limit.
  tick.target = static_cast<double>(rig.frame.speed_ms) + c.err;
  run();
  EXPECT_EQ(rig.actuator.owned.contains("cruise"), c.engaged);
  const Strings expected_events = c.engaged ? Strings{"engaging cruise control @ 72 km/h"} : Strings{};
  EXPECT_EQ(rig.events(), expected_events);
}

// The limit is strict: 0.49 km/h on either side engages, exactly 0.5 does not. At 30 km/h a close
// match is not enough, as that is too slow for cruise.
INSTANTIATE_TEST_SUITE_P(Cases, CruiseEngagement,
                         ::testing::Values(EngageCase{"close_engages", 0.1, 72, false, true},
                                           EngageCase{"just_inside_below", 0.49 * kKmh, 72, false, true},
                                           EngageCase{"just_inside_above", -0.49 * kKmh, 72, false, true},
                                           EngageCase{"at_0_5_kmh_not", 0.5 * kKmh, 72, false, false},
                                           // engaged here the set speed would stay 2.4 km/h low
                                           EngageCase{"2_4_kmh_below_not", 2.4 * kKmh, 72, false, false},
                                           EngageCase{"at_2_5_kmh_not", 2.5 * kKmh, 72, false, false},
                                           EngageCase{"below_min_cruise_not", 0.1, 30, false, false},
                                           EngageCase{"refused_press_records_nothing", 0.1, 72, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });


// ---- Driver brake hold and resume ------------------------------------------------------

TEST_F(LongitudinalTest, TwoTicksOfDriverBrakingStartOneHold) {
  tick.target = 20;
  rig.frame.speed_ms = 10;
  rig.frame.input_brake = 0.5f;
  next();
  EXPECT_FALSE(shared.holding);
  const auto held = next();
  EXPECT_TRUE(shared.holding);
  EXPECT_EQ(shared.speed_source, "hold");
  EXPECT_EQ(held.throttle, 0.0);
  EXPECT_EQ(held.brake, 0.0);
  next();
  EXPECT_EQ(rig.events(), Strings{"you braked - holding (release brake or tap throttle to resume)"});
}

TEST_F(LongitudinalTest, TheGameEchoingOurOwnBrakeIsNoOverride) {
  tick.target = 20;
  // The largest recent command, 0.5, is what counts, because the game may still show an older
  // brake value. The input is 0.125 above it but 0.375 above the latest command of 0.25.
  brake_history = {0.0, 0.5, 0.25};
  rig.frame.speed_ms = 10;
  rig.frame.input_brake = 0.625f;  // the game showing our own brake, plus less than the margin
  for (int i = 0; i < 5; ++i) {
    // The clock is moved by hand and run() is called directly, so the brake history stays exactly
    // as set above for all five ticks.
    tick.now += 0.05;
    run();
  }
  EXPECT_FALSE(shared.holding);
  EXPECT_EQ(memory.brake_press_ticks, 0u);
}

struct ResumeStep {
  // Each step sets the clock from the start of the sequence, so the times are absolute and do not
  // add up.
  double at;  // seconds after the brake was let go
  float speed;
  float throttle;
  bool holding;
};

struct ResumeCase {
  const char* name;
  std::vector<ResumeStep> steps;
};

class HoldResume : public LongitudinalTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(HoldResume, EndsOnlyByRollingOrAThrottleTap) {
  // The hold is set directly rather than by braking; the brake input stays at zero, which stands
  // for a released pedal.
  shared.holding = true;
  tick.target = 20;
  const double start = tick.now;
  for (const ResumeStep& st : GetParam().steps) {
    tick.now = start + st.at;
    rig.frame.speed_ms = st.speed;
    rig.frame.input_throttle = st.throttle;
    run();
    EXPECT_EQ(shared.holding, st.holding) << "at " << st.at;
  }
}

// Rolling has to last about 0.6 s: at 0.59 the hold is still on, at 0.61 it is over. 1 m/s counts
// as rolling, 0.5 m/s does not, even after a minute. In the third row the slow moment at 0.5 s
// restarts the delay, which then runs from 0.7 to 1.31. A throttle input of 0.2 ends the hold at
// once, 0.1 does not.
INSTANTIATE_TEST_SUITE_P(
    Sequences, HoldResume,
    ::testing::Values(ResumeCase{"standing_holds_for_ever", {{0, 0, 0, true}, {60, 0.5f, 0, true}, {600, 0, 0, true}}},
                      ResumeCase{"rolling_for_the_resume_delay",
                                 {{0, 1, 0, true}, {0.3, 1, 0, true}, {0.59, 1, 0, true}, {0.61, 1, 0, false}}},
                      ResumeCase{"stopping_restarts_the_delay",
                                 {{0, 1, 0, true}, {0.5, 0.2f, 0, true}, {0.7, 1, 0, true}, {1.2, 1, 0, true},
                                  {1.31, 1, 0, false}}},
                      ResumeCase{"throttle_tap_at_once", {{0, 0, 0.1f, true}, {0.05, 0, 0.2f, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LongitudinalTest, ResumingAnnouncesAndGivesTheSteeringAGrace) {
  shared.holding = true;
  tick.target = 20;
  rig.frame.input_throttle = 0.5f;
  run();
  EXPECT_EQ(rig.events(), Strings{"resuming speed control"});
  // The grace is an absolute time three seconds after the tick that ends the hold, kept in the
  // shared state for use outside this law.
  EXPECT_DOUBLE_EQ(shared.recenter_grace_until, tick.now + 3.0);
}

TEST_F(LongitudinalTest, ThrottleOverrideHandsThePedalsToTheDriver) {
  tick.target = 20;
  tick.brake_demand = 0.4;
  // With the GPS hold on, the brake demand of 0.4 would normally reach the pedal. The driver's
  // throttle must clear it, or the truck would brake against the driver.
  tick.gps_speed_hold = true;
  rig.frame.speed_ms = 10;
  rig.frame.input_throttle = 0.6f;
  const auto out = run();
  EXPECT_FALSE(out.pedals_in_charge);
  EXPECT_EQ(out.brake_demand, 0.0);
  EXPECT_EQ(out.brake, 0.0);
}

// The hold flag survives while the feature is off, yet the law goes on driving as if there were no
// hold, and the driver's 0.9 throttle does not take over either.
TEST_F(LongitudinalTest, WithoutDriverOverrideAHoldIsKeptButNotApplied) {
  features.driver_override = false;
  shared.holding = true;
  tick.target = 20;
  rig.frame.speed_ms = 10;
  rig.frame.input_throttle = 0.9f;
  const auto out = run();
  EXPECT_TRUE(shared.holding);
  EXPECT_TRUE(out.pedals_in_charge);
  EXPECT_GT(out.throttle, 0.0);
}

// ---- Stop request and the creep to the line ---------------------------------------------

struct StopCase {
  const char* name;
  double stop_brake;
  std::optional<std::string> light;
  double light_distance;
  // Each of these flags is looked at before creeping: a tracked light must be red or red-amber,
  // and a set parking brake or partial traffic data keeps the truck waiting.
  bool light_tracked, parking_brake, partial;
  float v;
  double throttle;
};

class StopRequest : public LongitudinalTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopRequest, BrakesOrCreepsUpToTheLine) {
  const StopCase& c = GetParam();
  tick.stop_requested = true;
  // Well above the creep speed, so a throttle that followed this target instead of the creep would
  // miss the expected values.
  tick.target = 5;
  tick.stop_brake = c.stop_brake;
  tick.light_state = c.light;
  tick.light_distance_m = c.light_distance;
  tick.red_light_tracked = c.light_tracked;
  tick.traffic_partial = c.partial;
  set_flag(rig.frame, "parking_brake", c.parking_brake);
  rig.frame.speed_ms = c.v;
  memory.speed_integral = 0.3;
  const auto out = run();
  EXPECT_NEAR(out.throttle, c.throttle, 1e-6);
  // Compared exactly, since the requested stop brake has to reach the pedal unchanged.
  EXPECT_EQ(out.brake, c.stop_brake);
  EXPECT_EQ(shared.speed_source, "hold");
  // The 0.3 stored before the run has to be gone, otherwise the next start would begin with
  // throttle left over from the drive before the stop.
  EXPECT_EQ(memory.speed_integral, 0.0);
  EXPECT_GE(memory.cruise_engage_after, tick.now + 2.0);
}

// Standing 20 m from a red light gives 0.18, and at 1 m/s only 0.04 is left. At 9 m the creep is
// weaker, 0.12, and at 7 m it ends. Without a tracked light the truck creeps as it does at 20 m.
// Any stop brake rules out the throttle.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopRequest,
    ::testing::Values(StopCase{"red_20m_creeps_at_1_2", 0, "red", 20, true, false, false, 0, 0.18},
                      StopCase{"creep_throttle_is_proportional", 0, "red", 20, true, false, false, 1.0f, 0.04},
                      StopCase{"red_amber_close_slows_the_creep", 0, "red-amber", 9, true, false, false, 0, 0.12},
                      StopCase{"at_the_line_no_creep", 0, "red", 7, true, false, false, 0, 0},
                      StopCase{"no_tracked_light_creeps", 0, std::nullopt, 0, false, false, false, 0, 0.18},
                      StopCase{"green_tracked_light_waits", 0, "green", 20, true, false, false, 0, 0},
                      StopCase{"stop_brake_wins", 0.3, "red", 20, true, false, false, 0, 0},
                      StopCase{"parking_brake_set_waits", 0, "red", 20, true, true, false, 0, 0},
                      StopCase{"partial_traffic_waits", 0, "red", 20, true, false, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A set speed above zero means cruise is on, and since the key is a toggle, one press switches it
// off. Otherwise the game would keep driving against the stop.
TEST_F(LongitudinalTest, StopRequestSwitchesAnEngagedCruiseOff) {
  tick.stop_requested = true;
  rig.frame.cruise_control_ms = 20;
  run();
  EXPECT_EQ(rig.presses(), Strings{"cruiectrl"});
}

// ---- Standstill hold and the parking brake ----------------------------------------------

struct StandstillCase {
  const char* name;
  bool auto_park, stop_cap, gps_drive;
  const char* gps_word;
  bool latched;
  Strings presses;
};

class StandstillHold : public LongitudinalTest, public ::testing::WithParamInterface<StandstillCase> {};

TEST_P(StandstillHold, LatchesOnceAndParks) {
  const StandstillCase& c = GetParam();
  features.auto_park = c.auto_park;
  features.gps_drive = c.gps_drive;
  tick.stop_cap_active = c.stop_cap;
  tick.gps_word = c.gps_word;
  tick.target = 0;
  rig.frame.speed_ms = 0.2f;
  // The pedals are taken from the first tick; the second tick is there to show that the latch, its
  // message and the parking brake press come once only.
  const auto out = next();
  next();
  EXPECT_EQ(out.brake, 0.35);
  EXPECT_EQ(out.throttle, 0.0);
  EXPECT_EQ(memory.standstill_held, c.latched);
  EXPECT_EQ(rig.events(), c.latched ? Strings{"stopped - holding at standstill"} : Strings{});
  EXPECT_EQ(rig.presses(), c.presses);
  // Ownership must go with the press: the controller owns the parking brake only where it has set
  // it itself.
  EXPECT_EQ(rig.actuator.owned.contains("parking_brake"), !c.presses.empty());
}

// The brake of 0.35 is expected in each row, including the lost lane, which only keeps the latch,
// its message and the parking brake from following. An active stop cap still latches but leaves
// the parking brake alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandstillHold,
    ::testing::Values(StandstillCase{"parks", true, false, false, "", true, {"parkingbrake"}},
                      StandstillCase{"auto_park_off_only_brakes", false, false, false, "", true, {}},
                      StandstillCase{"stop_cap_leaves_the_parking_brake", true, true, false, "", true, {}},
                      StandstillCase{"lost_lane_never_latches", true, false, true, "NO LANE", false, {}},
                      StandstillCase{"gps_steering_latches", true, false, true, "GPS STEER", true, {"parkingbrake"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first tick with a moving target only clears the latch; the parking brake is released in the
// second, when the latch is seen as clear.
TEST_F(LongitudinalTest, MovingOffReleasesTheParkingBrakeOneTickAfterTheLatch) {
  memory.standstill_held = true;
  set_flag(rig.frame, "parking_brake", true);
  tick.target = 10;
  run();
  EXPECT_TRUE(rig.presses().empty()) << "the latch is still set in this tick";
  EXPECT_FALSE(memory.standstill_held);
  tick.now += 0.05;
  run();
  EXPECT_EQ(rig.presses(), Strings{"parkingbrake"});
  EXPECT_EQ(rig.events(), Strings{"releasing parking brake"});
}

struct ReleaseCase {
  const char* name;
  bool auto_engine, stop, holding;
  std::uint8_t red_hold;
  double target;
};

class ParkingRelease : public LongitudinalTest, public ::testing::WithParamInterface<ReleaseCase> {};

// MovingOffReleasesTheParkingBrakeOneTickAfterTheLatch is the counterpart in which the release
// does happen. Each row here changes one condition, so a press points to the one check that
// failed.
TEST_P(ParkingRelease, NeverWhileTheTruckShouldStand) {
  const ReleaseCase& c = GetParam();
  features.auto_engine = c.auto_engine;
  tick.stop_requested = c.stop;
  shared.holding = c.holding;
  red_hold_state = c.red_hold;
  tick.target = c.target;
  set_flag(rig.frame, "parking_brake", true);
  run();
  EXPECT_TRUE(rig.presses().empty());
}

// The red-light row uses state 3, which run() turns into an engaged hold. A target of 0.5 m/s is
// too low to count as moving off.
INSTANTIATE_TEST_SUITE_P(Cases, ParkingRelease,
                         ::testing::Values(ReleaseCase{"auto_engine_off", false, false, false, 0, 10},
                                           ReleaseCase{"stop_requested", true, true, false, 0, 10},
                                           ReleaseCase{"holding", true, false, true, 0, 10},
                                           ReleaseCase{"red_light_hold", true, false, false, 3, 10},
                                           ReleaseCase{"target_too_low", true, false, false, 0, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// After arrival the latch is set quietly, as no standstill message is wanted there. Once the
// arrival is finishing the latch is dropped again, but with the stop still requested the throttle
// stays at zero.
TEST_F(LongitudinalTest, ArrivedKeepsTheStandstillLatchWithoutAMessage) {
  tick.arrival_arrived = true;
  tick.stop_requested = true;
  rig.frame.speed_ms = 0.1f;
  run();
  EXPECT_TRUE(memory.standstill_held);
  EXPECT_TRUE(rig.events().empty());
  tick.arrival_arrived = false;
  tick.arrival_finishing = true;
  const auto out = run();
  EXPECT_FALSE(memory.standstill_held);
  EXPECT_EQ(out.throttle, 0.0);
}

// ---- GPS speed hold and waiting for a road limit ----------------------------------------

struct GpsHoldCase {
  const char* name;
  bool waiting, coach;
  const char* word;
  double target, brake_demand;
  float v;
  double throttle_max;  // the throttle is at most this (and at least throttle_min)
  double throttle_min;
  double brake;
};

class GpsSpeedHold : public LongitudinalTest, public ::testing::WithParamInterface<GpsHoldCase> {};

TEST_P(GpsSpeedHold, ShapesThePedals) {
  const GpsHoldCase& c = GetParam();
  features.gps_drive = true;
  // A row is either waiting for a road limit or under the GPS speed hold, never both, so one flag
  // sets the two inputs.
  tick.gps_speed_hold = !c.waiting;
  tick.waiting_for_road_limit = c.waiting;
  tick.coach = c.coach;
  tick.gps_word = c.word;
  tick.target = c.target;
  tick.brake_demand = c.brake_demand;
  rig.frame.speed_ms = c.v;
  const auto out = run();
  // Two bounds instead of one value let the coach row accept any gentle throttle from 0.1 to 0.34.
  // Where both are zero the throttle has to be zero.
  EXPECT_LE(out.throttle, c.throttle_max + 1e-9);
  EXPECT_GE(out.throttle, c.throttle_min - 1e-9);
  EXPECT_NEAR(out.brake, c.brake, 1e-9);
}

// Waiting 5 m/s above the target brakes with 5 * 0.12 = 0.6. The hold rows are far below their
// target of 20, where the plain law would give full throttle, so a zero shows that the hold cuts
// it. The coach pulls away at 2 m/s but not at 9 and not without a lane.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpsSpeedHold,
    ::testing::Values(GpsHoldCase{"waiting_at_the_speed_sends_nothing", true, false, "GPS STEER", 10, 0, 10, 0, 0, 0},
                      GpsHoldCase{"waiting_below_may_brake", true, false, "GPS STEER", 10, 0, 15, 0, 0, 0.6},
                      GpsHoldCase{"waiting_takes_the_brake_demand", true, false, "GPS STEER", 10, 0.25, 10, 0, 0, 0.25},
                      GpsHoldCase{"hold_cuts_the_throttle", false, false, "GPS STEER", 20, 0, 5, 0, 0, 0},
                      GpsHoldCase{"hold_takes_the_brake_demand", false, false, "GPS STEER", 20, 0.4, 5, 0, 0, 0.4},
                      GpsHoldCase{"coach_pulls_away_gently", false, true, "GPS STEER", 20, 0, 2, 0.34, 0.1, 0},
                      GpsHoldCase{"coach_no_pull_away_when_fast", false, true, "GPS STEER", 20, 0, 9, 0, 0, 0},
                      GpsHoldCase{"coach_no_pull_away_without_a_lane", false, true, "NO LANE", 20, 0, 2, 0, 0, 0},
                      GpsHoldCase{"check_obstacle_cuts", false, false, "CHECK OBSTACLE", 20, 0, 5, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Same demand as in the GPS hold rows but with no hold active: the truck is below its target and
// the brake stays at zero.
TEST_F(LongitudinalTest, BrakeDemandCountsOnlyUnderTheGpsHold) {
  tick.target = 20;
  tick.brake_demand = 0.4;
  rig.frame.speed_ms = 19;
  EXPECT_EQ(run().brake, 0.0);
}

// A check that has just seen the way clear eases off instead of cutting the throttle; while the
// last clear sweep still covers the stop it holds the throttle: no higher than the controller's
// own recent throttle, never cut.
TEST_F(LongitudinalTest, ACheckAfterAClearVerdictEasesOffOrHoldsTheThrottle) {
  struct Case {
    const char* name;
    bool covers;
    double recent_throttle, throttle;
  };
  const Case cases[] = {
      {"just clear: the law's full throttle, eased", false, 0, 0.65},
      {"the clear sweep covers the stop: held at the recent throttle", true, 0.4, 0.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    features.gps_drive = true;
    features.use_cruise_control = false;
    tick.gps_speed_hold = true;
    tick.gps_word = "CHECK OBSTACLE";
    tick.target = 20;
    tick.obstacle_check_running = true;
    tick.last_clear_at = tick.now - 0.1;
    tick.clear_sweep_covers_stop = c.covers;
    // Sets the largest recent throttle that run() hands to the law. run() adds nothing to the
    // history, so the value holds for this case only.
    std::fill(throttle_history.begin(), throttle_history.end(), c.recent_throttle);
    // The cases share one fixture, so the integral built up by the first has to be cleared before
    // the second.
    memory = {};
    rig.frame.speed_ms = 10;
    // At 10 m/s below the target the plain law gives 1.0. Without a covering sweep this is eased
    // to 0.65; with one it is limited to the recent 0.4.
    EXPECT_NEAR(run().throttle, c.throttle, 1e-9);
  }
}

// ---- Hard limiter --------------------------------------------------------------------------

struct LimiterCase {
  const char* name;
  double v_over;  // m/s above the 100 km/h limit
  double brake;
  bool braking_after;
  // 0 demands exactly no throttle; any other value only means that some throttle must be given.
  double throttle;
};

class Limiter : public LongitudinalTest, public ::testing::WithParamInterface<LimiterCase> {};

TEST_P(Limiter, BrakesOverTheLimitWithHysteresis) {
  const LimiterCase& c = GetParam();
  features.speed_limiter = true;
  features.use_cruise_control = false;
  // Starting with the flag set is what makes the hysteresis visible: between the limit and the
  // release point it has to stay set although no brake is applied.
  shared.limiter_braking = true;
  // Far above the limit, so the speed law keeps asking for throttle and a zero can only come from
  // the limiter.
  tick.target = 200 * kKmh;
  rig.frame.speed_ms = static_cast<float>(100 * kKmh + c.v_over);
  const auto out = run();
  EXPECT_NEAR(out.brake, c.brake, 1e-5);
  EXPECT_EQ(shared.limiter_braking, c.braking_after);
  if (c.throttle == 0) {
    EXPECT_EQ(out.throttle, 0.0);
  } else {
    EXPECT_GT(out.throttle, 0.0);
  }
}

// The brake follows 0.15 + 0.25 per m/s over the limit: 0.001 over gives 0.15025, 2.6 over gives
// 0.8, and that is also the cap at 10 over. At 0.3 m/s below the limit the throttle is still
// withheld; at 0.6 below the flag clears and the throttle returns.
INSTANTIATE_TEST_SUITE_P(Cases, Limiter,
                         ::testing::Values(LimiterCase{"just_over", 0.001, 0.15025, true, 0},
                                           LimiterCase{"cap_at_2_6_over", 2.6, 0.8, true, 0},
                                           LimiterCase{"far_over_capped", 10, 0.8, true, 0},
                                           LimiterCase{"inside_hysteresis_keeps_braking_flag", -0.3, 0, true, 0},
                                           LimiterCase{"below_hysteresis_clears", -0.6, 0, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LongitudinalTest, LimiterAnnouncesOnceAndSwitchesAFastCruiseOff) {
  features.speed_limiter = true;
  features.use_cruise_control = false;
  tick.target = 120 * kKmh;
  rig.frame.cruise_control_ms = static_cast<float>(110 * kKmh);
  rig.frame.speed_ms = static_cast<float>(105 * kKmh);
  next();
  // One tick 1.5 s later with the truck still too fast: neither the message nor the press may come
  // again, although the frame still shows cruise at 110 km/h.
  next(1.5);
  EXPECT_EQ(rig.events(), Strings{"limiter: braking (105 km/h)"});
  EXPECT_EQ(rig.presses(), Strings{"cruiectrl"});
  // Measured from the second tick, so the 30 s wait is renewed while the limiter is braking rather
  // than counted from its start.
  EXPECT_DOUBLE_EQ(memory.cruise_engage_after, tick.now + 30);
}

// The info line comes once, on the tick a GPS drive's brake first reaches 59 %.
TEST(StrongBrakingLog, NamesTheTickAGpsDriveStartsBrakingHard) {
  struct Case {
    const char* name;
    bool gps_drive;
    double brake;
    // The brake of the tick before. A value of 0.59 already counts as hard braking, so the third
    // case stays silent; the line needs a rise from below the threshold to at least 0.59.
    double last_brake;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"starts braking hard", true, 0.6, 0.2, "GPS brake 60% at frame 42: red_light, speed 12.50 m/s, target 0.00 m/s"},
      {"just below the threshold", true, 0.589, 0.2, std::nullopt},
      {"already braking hard", true, 0.8, 0.59, std::nullopt},
      {"not GPS driving", false, 0.9, 0.0, std::nullopt},
  };
  for (const Case& c : cases) {
    const StrongBrakingInputs in{c.gps_drive, c.brake, c.last_brake, 42, "red_light", 12.5, 0.0};
    EXPECT_EQ(sections::strong_braking_log(in), c.line) << c.name;
  }
}

}  // namespace
}  // namespace drovara::drive::test
