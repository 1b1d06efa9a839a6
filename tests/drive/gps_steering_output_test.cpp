// The GPS steering output's holds over gaps, the lane-safety stop, the cruise control kept off
// and the hand-back of a steering value that is not a number.

#include <gmock/gmock.h>

#include <cmath>
#include <deque>
#include <functional>
#include <string>

#include "gps_section_rig.hpp"
#include "support/log_capture.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kInf;
using drovara::test::kNaN;
using drovara::test::kT0;

// A route follower that cannot steer (a word that the gap holds take over).
struct GapRig : GpsSectionRig {
  // The single scripted word repeats on each step, so the gap never closes by itself. Starting at
  // the origin makes the distance passed to drive_on the distance covered since the first run.
  explicit GapRig(std::string word = "NO MATCH", float speed = 20.0f) {
    drive->answers = {gps::GpsStepOutput::word_only(word)};
    frame.speed_ms = speed;
    frame.pos_x = 0;
    frame.pos_z = 0;
  }
  // Moves the truck `metres` forward and runs the section `dt` later.
  std::unique_ptr<Tick> drive_on(double& now, double dt, double metres) {
    // The time is taken by reference, so successive calls add up on the caller's clock. Forward is
    // -z at heading 0, hence the subtraction below.
    now += dt;
    frame.pos_z -= static_cast<float>(metres);
    return run(now);
  }
};

// The limit is 0.45 x 20 + 1.5 = 10.5 m, and the two distances straddle it. Both holds publish
// "WAIT MATCH", so the word cannot tell them apart and the test looks at standby_hold instead.
TEST(GpsSteeringHolds, TheTransientHoldAt20MetresPerSecondAllows10AndAHalfMetres) {
  for (double metres : {10.4, 10.6}) {
    GapRig rig;
    double now = kT0;
    rig.run(now);
    ASSERT_EQ(rig.state.step.gps_section.gps_word, "WAIT MATCH");
    // Only 0.1 s passes, too short for the transient hold to end by time, so the distance decides.
    rig.drive_on(now, 0.1, metres);
    EXPECT_EQ(rig.state.step.gps_section.gps_word, "WAIT MATCH") << metres;
    // Beyond 0.45 x 20 + 1.5 m the longer standby hold has taken over.
    EXPECT_EQ(rig.state.step.gps_section.steering.standby_hold.has_value(), metres > 10.5) << metres;
  }
}

TEST(GpsSteeringHolds, TheStandbyHoldAt20MetresPerSecondAllows53Metres) {
  for (double metres : {52.9, 53.1}) {
    GapRig rig;
    rig.frame.nav_distance_m = 30.0f;  // near the route's end, where the lane-safety stop follows the hold
    double now = kT0;
    rig.run(now);
    // Standing still for 0.5 s ends the transient hold by time alone, so the standby hold's
    // distance is counted from the origin.
    rig.drive_on(now, 0.5, 0.0);  // the transient hold has run out: standby starts here
    ASSERT_TRUE(rig.state.step.gps_section.steering.standby_hold);
    auto t = rig.drive_on(now, 0.1, metres);
    const bool within = metres < 53.0;
    EXPECT_EQ(rig.state.step.gps_section.gps_word, within ? "WAIT MATCH" : "NO MATCH") << metres;
    // Past the limit the hold's word gives way to the follower's own, and the cap drops from the
    // tick's 30 m/s to 0.
    if (!within) {
      EXPECT_EQ(t->ctx.cap, 0.0);
      EXPECT_EQ(t->ctx.cap_reason, "no_lane_safety");
    }
  }
}

// At 9 m/s the slowdown has just 1 m/s to take before it reaches its floor.
TEST(GpsSteeringHolds, TheWaitMatchSlowdownNeverCapsBelow8MetresPerSecond) {
  GapRig rig("NO MATCH", 9.0f);
  double now = kT0;
  rig.run(now);
  rig.drive_on(now, 0.5, 0.0);
  auto t = rig.drive_on(now, 0.1, 0.5);  // 0.1 s into standby: no slowdown yet
  EXPECT_NE(t->ctx.cap_reason, "wait_match_slowdown");
  // The slowdown begins 0.2 s into standby, so 1.9 s of it have passed. Unlimited it would give 9
  // - 3.8 = 5.2 m/s; the floor raises that to 8.
  t = rig.drive_on(now, 2.0, 1.0);  // 2.1 s in: max(9 - 2 x 1.9, 8) = 8
  EXPECT_EQ(rig.state.step.gps_section.gps_word, "WAIT MATCH");
  EXPECT_EQ(t->ctx.cap, 8.0);
  EXPECT_EQ(t->ctx.cap_reason, "wait_match_slowdown");
  // The last factor is the speed above the cap, 9 - 8 = 1 m/s, so the demand is 0.19 + 0.12 =
  // 0.31.
  EXPECT_NEAR(t->ctx.brake_demand, 0.31, 1e-9);  // 0.1 x 1.9 + 0.12 x 1
  // The cruise control must stay off for at least 2 s after this tick, or it would work against
  // the slowdown.
  EXPECT_GE(rig.memory.longitudinal.cruise_engage_after, now + 2.0);
}

// None of these words is covered by a hold, so the stop applies from the first tick. The brake
// demand depends on the word as well as the speed: for "NO GAME" it falls from 0.35 at 1.0 m/s to
// 0.1932 at 1.1 m/s and is 0.42 at 30 m/s, so it does not simply grow with speed.
TEST(GpsSteeringFallbacks, TheLaneSafetyStopBrakesByItsLaws) {
  struct Case {
    std::string word;
    float speed;
    double brake;
  };
  const Case cases[] = {
      {"TAKE WHEEL", 0.5f, 0.55},  {"TAKE WHEEL", 0.6f, 0.665}, {"LANE DEPARTURE", 20.0f, 1.0},
      {"NO GAME", 1.0f, 0.35},     {"NO GAME", 1.1f, 0.1932},   {"NO GAME", 30.0f, 0.42},
  };
  for (const Case& c : cases) {
    GapRig rig(c.word, c.speed);
    auto t = rig.run(kT0);
    EXPECT_EQ(t->ctx.cap, 0.0) << c.word << " " << c.speed;
    EXPECT_EQ(t->ctx.cap_reason, "no_lane_safety") << c.word;
    // The speeds are floats widened to double, so 0.6f is not exactly 0.6 and an exact comparison
    // would fail.
    EXPECT_NEAR(t->ctx.brake_demand, c.brake, 1e-6) << c.word << " " << c.speed;
    EXPECT_EQ(rig.state.step.gps_section.gps_word, c.word);
  }
}

// Checked on both ways through the section, active steering and the fallbacks. The exact list of
// presses fails on a second press as well as on a missing one, which matters for a toggle: two
// presses would switch it back on.
TEST(GpsSteeringFallbacks, TheGamesCruiseControlIsSwitchedOffOncePerTick) {
  GpsSectionRig rig;
  rig.drive->answers = {steering_answer(0.0)};
  rig.frame.cruise_control_ms = 20.0f;
  rig.run(kT0);
  EXPECT_THAT(rig.presses(), ::testing::ElementsAre("cruiectrl"));
  GapRig gap("TAKE WHEEL", 20.0f);
  gap.frame.cruise_control_ms = 20.0f;
  gap.run(kT0);
  EXPECT_THAT(gap.presses(), ::testing::ElementsAre("cruiectrl"));
}

// ---- steering values that are not numbers ----------------------------------------------

struct NonFiniteCase {
  const char* what;
  std::function<void(GpsSectionRig&)> setup;
};

// The bad value enters at a different point in each row: the follower's demand, the stored trim,
// or the previous output that a fallback starts from. All must end in the same hand-back.
TEST(GpsSteeringNonFinite, ATickWithANonFiniteSteeringValueSends0AndHandsTheWheelBack) {
  const NonFiniteCase cases[] = {
      {"demand", [](GpsSectionRig& r) { r.drive->answers = {steering_answer(kNaN)}; }},
      {"infinite demand", [](GpsSectionRig& r) { r.drive->answers = {steering_answer(kInf)}; }},
      {"trim",
       [](GpsSectionRig& r) {
         // The demand itself is finite, so the stored trim is the sole source of the NaN.
         r.drive->answers = {steering_answer(0.1)};
         r.state.step.gps_section.steering.steer_trim = kNaN;
       }},
      {"hold target",
       [](GpsSectionRig& r) {
         // The follower gives no steering here, so the NaN can only come from the previous step's
         // output, which the gap hold takes as its target.
         r.drive->answers = {gps::GpsStepOutput::word_only("NO MATCH")};
         r.state.step.steer_output = kNaN;
       }},
      {"damper target",
       [](GpsSectionRig& r) {
         // This word is not held over, so the previous output reaches the damper instead of the
         // hold.
         r.drive->answers = {gps::GpsStepOutput::word_only("TAKE WHEEL")};
         r.state.step.steer_output = kNaN;
       }},
  };
  for (const NonFiniteCase& c : cases) {
    testing::LogCapture logs;
    GpsSectionRig rig;
    rig.frame.input_steering = 0.04f;
    // The last command and the history start out finite and equal to the wheel's position, so the
    // row's own setup, applied afterwards, is what brings in the bad value.
    rig.state.step.outputs.last_steering_cmd = 0.04f;
    rig.state.step.outputs.steering_history = {0.04f};
    c.setup(rig);
    auto t = rig.run(kT0);
    ASSERT_TRUE(t->ctx.gps_steer) << c.what;
    EXPECT_EQ(*t->ctx.gps_steer, 0.0) << c.what;
    EXPECT_EQ(rig.state.step.gps_section.gps_word, "DRIVER") << c.what;
    EXPECT_GE(rig.state.decisions.recenter_grace_until, kT0 + 1.5) << c.what;
    // The trim outlives the tick; a NaN left in it would spoil each later one too.
    EXPECT_EQ(rig.state.step.gps_section.steering.steer_trim, 0.0) << c.what;
    rig.store_output(t->ctx);
    // The history must receive the 0 that was sent, because a NaN stored there would be read back
    // on later ticks.
    EXPECT_THAT(rig.state.step.outputs.steering_history, ::testing::ElementsAre(0.04f, 0.0)) << c.what;
    const auto warnings = logs.messages(config::LogLevel::warn);
    EXPECT_EQ(warnings.size(), 1u) << c.what;
  }
}

// Three bad ticks in a row give one warning. A finite tick ends the episode, so the next bad value
// warns again and the total becomes 2.
TEST(GpsSteeringNonFinite, OneWarningPerEpisode) {
  testing::LogCapture logs;
  GpsSectionRig rig;
  rig.drive->answers = {steering_answer(kNaN)};
  double now = kT0;
  // Storing the output after each run matters because the next tick starts from it. The tick
  // returned by run lives until the end of the full expression, so the reference to its context
  // stays valid during the call.
  for (int i = 0; i < 3; ++i, now += 0.05) rig.store_output(rig.run(now)->ctx);
  EXPECT_EQ(logs.messages(config::LogLevel::warn).size(), 1u);
  rig.drive->answers = {steering_answer(0.0)};
  rig.store_output(rig.run(now)->ctx);
  now += 0.05;
  rig.drive->answers = {steering_answer(kNaN)};
  rig.store_output(rig.run(now)->ctx);
  EXPECT_EQ(logs.messages(config::LogLevel::warn).size(), 2u);
}

// ---- the steering parts on plain structs ----------------------------------------------

// The section's record and the published controls a steering part reads, as plain values.
struct SteerRig {
  shm::TelemetrySnapshot frame = testing::live_frame();
  GpsTick tick;
  std::deque<double> history{0.0};
  std::deque<SteerTraceRecord> trace;
  SteerOutputMemory memory;
  HeadingHoldMemory heading;
  config::TuningConfig tuning;
  config::Features features;
  double cap = 30.0;

  SteerRig() {
    frame.speed_ms = 20.0f;
    frame.game_process_id = 4242;
    frame.cruise_control_ms = 0.0f;
    features.gps_drive = true;
    features.speed_control = true;
    features.heading_hold = false;
  }
  // Called anew for each step, so changes a test makes to the frame's speed or the tick reach the
  // part. What must last between steps lives in the separate memories.
  sections::GpsSteerInputs inputs(double now) const {
    sections::GpsSteerInputs in{frame, tick, history, trace};
    in.now = now;
    in.v = static_cast<double>(frame.speed_ms);
    in.features = features;
    in.speed.cap = cap;
    return in;
  }
};

// The three calls share one memory, which carries the holds from one to the next. While a hold
// runs, the speed is held without a cap; the stop then sets a cap of 0 and lets the route go.
TEST(GpsSteeringParts, AGapWordHoldsTheWheelUntilTheLaneSafetyStopTakesOver) {
  SteerRig rig;
  rig.tick.status = "NO MATCH";
  rig.frame.pos_z = 0;
  auto out = sections::steering_fallbacks(rig.inputs(kT0), rig.memory, rig.heading, rig.tuning);
  EXPECT_EQ(out.status, "WAIT MATCH");
  EXPECT_TRUE(out.active);
  EXPECT_TRUE(out.speed.gps_speed_hold);
  EXPECT_FALSE(out.speed.cap);
  EXPECT_FALSE(out.forget_route);
  // The transient hold has run out: the standby hold starts here, and 60 m on it has run out too:
  // no steering, the lane-safety stop.
  out = sections::steering_fallbacks(rig.inputs(kT0 + 0.5), rig.memory, rig.heading, rig.tuning);
  EXPECT_EQ(out.status, "WAIT MATCH");
  EXPECT_TRUE(out.standby_running);
  // 60 m exceeds the 53 m that the standby hold allows at 20 m/s, although only 0.1 s has passed.
  rig.frame.pos_z = -60;
  out = sections::steering_fallbacks(rig.inputs(kT0 + 0.6), rig.memory, rig.heading, rig.tuning);
  EXPECT_EQ(out.status, "NO MATCH");
  EXPECT_FALSE(out.active);
  ASSERT_TRUE(out.speed.cap);
  EXPECT_EQ(*out.speed.cap, 0.0);
  EXPECT_EQ(out.speed.cap_reason, "no_lane_safety");
  EXPECT_TRUE(out.forget_route);
  ASSERT_TRUE(out.cruise_engage_after);
  // Cruise control may engage again 2 s after this call: kT0 + 0.6 + 2.0.
  EXPECT_DOUBLE_EQ(*out.cruise_engage_after, kT0 + 2.6);
}

// Once the holds over a lost match have run out, a truck moving on a road that goes on is handed
// back to its driver with "TAKE WHEEL" instead of being braked to a stop in its running lane; at a
// crawl, or where the route ends, the lane-safety stop still holds it.
TEST(GpsSteeringParts, ALostMatchOnARoadThatGoesOnHandsTheWheelBack) {
  struct Case {
    const char* word;
    float speed, nav_m;
    bool handed_back;
  };
  // The first two rows are handed back. Each of the others changes one thing against the first,
  // the speed, the distance left or the word, and that alone brings the stop.
  const Case cases[] = {{"NO MATCH", 20.0f, 900.0f, true},  {"WAIT MATCH", 20.0f, 900.0f, true},
                        {"NO MATCH", 4.0f, 900.0f, false},  {"NO MATCH", 20.0f, 40.0f, false},
                        {"OFF ROUTE", 20.0f, 900.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.word << " at " << c.speed << " m/s, " << c.nav_m << " m to go");
    SteerRig rig;
    rig.tick.status = c.word;
    rig.frame.speed_ms = c.speed;
    rig.frame.nav_distance_m = c.nav_m;
    rig.frame.input_steering = 0.1f;
    rig.frame.pos_z = 0;
    // The results of these two calls are ignored; they take the memory through the transient hold
    // and into standby, without which the third call would not find both holds used up.
    sections::steering_fallbacks(rig.inputs(kT0), rig.memory, rig.heading, rig.tuning);
    sections::steering_fallbacks(rig.inputs(kT0 + 0.5), rig.memory, rig.heading, rig.tuning);
    rig.frame.pos_z = -60;  // both holds have run out
    const auto out = sections::steering_fallbacks(rig.inputs(kT0 + 0.6), rig.memory, rig.heading, rig.tuning);
    EXPECT_FALSE(out.active);
    if (c.handed_back) {
      EXPECT_EQ(out.status, "TAKE WHEEL");
      EXPECT_FALSE(out.speed.cap);
      ASSERT_TRUE(out.handed_back);
      // The value handed back is the driver's own wheel position from the frame, not the last
      // command.
      EXPECT_FLOAT_EQ(static_cast<float>(*out.handed_back), 0.1f);
    } else {
      ASSERT_TRUE(out.speed.cap);
      EXPECT_EQ(*out.speed.cap, 0.0);
      EXPECT_EQ(out.speed.cap_reason, "no_lane_safety");
    }
  }
}

TEST(GpsSteeringParts, ADriverTickHandsTheWheelBackWithItsGrace) {
  SteerRig rig;
  rig.tick.status = "DRIVER";
  rig.frame.input_steering = 0.3f;
  // This and the captured heading are seeded so that the checks below prove the hand-back clears
  // them; left in place, they would influence the steering once it resumes.
  rig.memory.last_reversal_side = 1;
  rig.heading.captured_heading = 0.25;
  const auto out = sections::steering_fallbacks(rig.inputs(kT0), rig.memory, rig.heading, rig.tuning);
  ASSERT_TRUE(out.handed_back);
  EXPECT_NEAR(*out.handed_back, 0.3, 1e-6);
  ASSERT_TRUE(out.recenter_grace_until);
  EXPECT_EQ(*out.recenter_grace_until, kT0 + 1.5);
  EXPECT_EQ(out.out, 0.0);
  EXPECT_EQ(rig.memory.last_reversal_side, 0);
  EXPECT_FALSE(rig.heading.captured_heading);
}

// The episode is remembered in the memory passed in, so both the repeated flag and the finite tick
// between have to go through the same one. The finite tick gives no warning but arms the next.
TEST(GpsSteeringParts, TheFinishWarnsOncePerEpisodeOfANonFiniteValue) {
  SteerRig rig;
  rig.tick.status = "DRIVER";
  rig.tick.non_finite = true;
  EXPECT_TRUE(sections::steering_finish(rig.inputs(kT0), rig.memory).warning);
  EXPECT_FALSE(sections::steering_finish(rig.inputs(kT0 + 0.05), rig.memory).warning);
  rig.tick.non_finite = false;
  EXPECT_FALSE(sections::steering_finish(rig.inputs(kT0 + 0.1), rig.memory).warning);
  rig.tick.non_finite = true;
  EXPECT_TRUE(sections::steering_finish(rig.inputs(kT0 + 0.15), rig.memory).warning);
}

// The tick claims to be active, yet a NaN demand overrides that. The non_finite flag in the result
// is the kind of mark on which steering_finish bases its warning.
TEST(GpsSteeringParts, ANonFiniteDemandIsADriverTick) {
  SteerRig rig;
  rig.tick.status = "GPS STEER";
  rig.tick.active = true;
  rig.tick.cmd = kNaN;
  const auto out = sections::active_steering(rig.inputs(kT0), rig.memory, rig.heading, rig.tuning);
  EXPECT_EQ(out.status, "DRIVER");
  EXPECT_FALSE(out.active);
  EXPECT_EQ(out.out, 0.0);
  EXPECT_TRUE(out.non_finite);
  EXPECT_FALSE(out.own_lane_wanted);
}

}  // namespace
}  // namespace drovara::drive::test
