// The GPS drive section: switching off, missing telemetry, the driver detector, the route
// follower's passes, the route cache, the steering trace and the published word.

#include <gmock/gmock.h>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "drive/driving_helpers.hpp"
#include "gps_section_rig.hpp"
#include "step_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kNaN;
using drovara::test::kT0;

// ---- the driver detector ---------------------------------------------------------------

struct DetectorStep {
  double dt;      // since the previous update
  double axis;    // wheel position
  bool driver;    // expected override
  bool echo;      // expected echo
};

// The wheel echoes the command exactly: last_steer = input + axis.
std::vector<DriverSteerDetector::Answer> feed_echoing(DriverSteerDetector& d, const std::vector<DetectorStep>& steps) {
  std::vector<DriverSteerDetector::Answer> out;
  double now = kT0;
  for (const auto& s : steps) {
    now += s.dt;
    // With the command set to input plus axis, the echo error is zero on every step, so an
    // override in these cases comes from how far or how fast the axis moved. A step gives its axis
    // position outright, not a change from the step before.
    const double input = 0.05;
    out.push_back(d.update(true, s.axis, input + s.axis, input, now, {}));
  }
  return out;
}

TEST(DriverSteerDetector, AbsorbsDriftButNotJumpsOrLargeDeflections) {
  struct Case {
    const char* what;
    std::vector<DetectorStep> steps;
  };
  const Case cases[] = {
      {"echo at rest", {{0.05, 0.0, false, true}, {0.05, 0.01, false, true}}},
      {"first echo beyond 0.24 is the driver", {{0.05, 0.25, true, true}}},
      {"first echo at 0.24 is not", {{0.05, 0.24, false, true}}},
      {"a jump of more than 0.12 between ticks", {{0.05, 0.0, false, true}, {0.05, 0.121, true, true}}},
      {"a jump of 0.12 is not", {{0.05, 0.0, false, true}, {0.05, 0.12, false, true}}},
  };
  for (const Case& c : cases) {
    // The detector carries its baseline and the time of the last echo between updates, so each
    // case needs a new one; a shared one would judge a first step against the previous case's
    // wheel.
    DriverSteerDetector d;
    const auto answers = feed_echoing(d, c.steps);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].driver_override, c.steps[i].driver) << c.what << " step " << i;
      EXPECT_EQ(answers[i].echo, c.steps[i].echo) << c.what << " step " << i;
    }
  }
}

TEST(DriverSteerDetector, SlowDriftIsAbsorbedUpToTheOuterLimit) {
  // 0.02 every 0.25 s: the baseline (1.25 s time constant) stays within 0.1 of the wheel, so only
  // the position beyond 0.75 counts as the driver.
  DriverSteerDetector d;
  double now = kT0;
  // The last step puts the axis at 0.8. Step 37 is at 0.74 and must still be absorbed, step 38 is
  // at 0.76 and must be the driver, so no sample lies on the 0.75 limit itself, where rounding
  // could decide.
  for (int i = 0; i <= 40; ++i) {
    now += 0.25;
    const double axis = 0.02 * i;
    const auto a = d.update(true, axis, 0.05 + axis, 0.05, now, {});
    ASSERT_TRUE(a.echo) << axis;
    EXPECT_EQ(a.driver_override, axis > 0.75) << axis;
  }
}

TEST(DriverSteerDetector, FastDriftLeavesTheBaselineBehind) {
  // 0.1 every 0.25 s: the baseline falls more than 0.24 behind by the fourth step.
  DriverSteerDetector d;
  double now = kT0;
  bool driver = false;
  // Steps of 0.1 stay under the 0.12 jump limit, and the loop ends at 0.4, well short of 0.75.
  // That leaves the gap to the lagging baseline as the one thing that can report the driver.
  for (int i = 0; i <= 4 && !driver; ++i) {
    now += 0.25;
    driver = d.update(true, 0.1 * i, 0.05 + 0.1 * i, 0.05, now, {}).driver_override;
  }
  EXPECT_TRUE(driver);
}

TEST(DriverSteerDetector, AValidAxisThatIsNotANumberIsTheDriver) {
  DriverSteerDetector d;
  // Ordered comparisons with NaN are false, so a plain check of the axis against a limit would
  // pass it as an undisturbed wheel. The input, 0.05, is close to the command of 0.1, so the NaN
  // has to cause the override.
  const auto a = d.update(true, kNaN, 0.1, 0.05, kT0, {});
  EXPECT_TRUE(a.driver_override);
  EXPECT_FALSE(a.echo);
  // Without a valid axis only the input history decides.
  EXPECT_FALSE(d.update(false, 0.0, 0.1, 0.05, kT0, {}).driver_override);
}

TEST(DriverSteerDetector, AnEchoIsRememberedFor045Seconds) {
  DriverSteerDetector d;
  // A true echo: input 0.05 plus axis 0.1 gives the command 0.15. This starts the memory that the
  // next two updates rely on.
  ASSERT_TRUE(d.update(true, 0.1, 0.15, 0.05, kT0, {}).echo);
  // The command is now 0.5, which input plus axis no longer explains, so the answer comes from the
  // echo 0.4 s earlier.
  EXPECT_TRUE(d.update(true, 0.1, 0.5, 0.05, kT0 + 0.4, {}).echo);
  // This is 0.95 s after the true echo and 0.55 s after the previous update, so the memory has run
  // out even if a remembered echo were to renew it.
  EXPECT_FALSE(d.update(true, 0.1, 0.5, 0.05, kT0 + 0.95, {}).echo);
  EXPECT_FALSE(d.baseline);  // forgotten with the echo
  // A recent command also counts as echoed.
  const std::vector<std::optional<double>> recent{0.3, 0.15};
  // The last command of 0.9 does not match, but the older 0.15 in the list does: 0.05 + 0.1. This
  // covers a wheel that lags a few commands behind.
  EXPECT_TRUE(d.update(true, 0.1, 0.9, 0.05, kT0 + 2, recent).echo);
}

// The deviation is the smallest distance between the input and any past command, after dividing
// the command by the gain. An empty history gives infinity, so a caller comparing it with a
// tolerance sees the driver rather than a perfect match.
TEST(SteeringHistoryDeviation, EmptyIsInfiniteAndNaNIsSkipped) {
  EXPECT_EQ(steering_history_deviation({}, 0.1, 1.0), std::numeric_limits<double>::infinity());
  // Of the usable entries, 0.3 is 0.2 away and 0.12 is 0.02 away, and the nearer one wins. The NaN
  // comes first in the list, so it must not become the running minimum either.
  EXPECT_DOUBLE_EQ(steering_history_deviation({kNaN, 0.3, 0.12}, 0.1, 1.0), 0.02);
  // The command of 0.4 divided by the gain of 2 is 0.2, which is 0.1 from the input.
  EXPECT_DOUBLE_EQ(steering_history_deviation({0.4}, 0.1, 2.0), 0.1);
}

TEST(DriverTakeover, TheWheelOrTheInputLeavingTheCommandsIsTheDriver) {
  struct Case {
    const char* what;
    std::deque<double> history;
    double input;
    bool axis_valid;
    double axis;
    std::optional<double> last_cmd;
    // Past commands are divided by this before they are compared with the input: 0.6 at gain 2
    // expects an input of 0.3 and matches, while at gain 1 the same input is 0.3 away and counts
    // as the driver.
    double gain;
    bool driver;
  };
  const Case cases[] = {
      {"the input near the history", {0.1}, 0.2, false, 0.0, 0.1, 1.0, false},
      {"the input far from every command", {0.0, 0.1}, 0.5, false, 0.0, 0.1, 1.0, true},
      {"an empty history", {}, 0.0, false, 0.0, 0.0, 1.0, true},
      {"the history scaled by the sustained gain", {0.6}, 0.3, false, 0.0, 0.6, 2.0, false},
      {"the same history unscaled", {0.6}, 0.3, false, 0.0, 0.6, 1.0, true},
      {"a wheel that echoes the commands", {0.25}, 0.05, true, 0.2, 0.25, 1.0, false},
      {"a wheel deflected without an echo", {0.0}, 0.0, true, 0.5, 0.0, 1.0, true},
      {"an input that is not a number", {0.0}, kNaN, false, 0.0, 0.0, 1.0, true},
  };
  for (const Case& c : cases) {
    DriverSteerDetector detector;
    // The members are filled by position, and several neighbours are plain doubles, so reordering
    // the struct would still compile and silently swap, for example, the axis and the input. In
    // the deflected wheel case the input equals its history exactly, so the wheel alone has to
    // raise the override.
    const sections::DriverTakeoverInputs in{c.history, {}, c.last_cmd, c.axis_valid, c.axis, c.input, kT0, c.gain};
    EXPECT_EQ(sections::driver_takes_over(in, detector), c.driver) << c.what;
  }
}

// ---- the section -----------------------------------------------------------------------

TEST(GpsDriveSection, OffResetsTheDriveAndStopsTheWheel) {
  // The first tick has to start the wheel and leave a trace record, otherwise the checks after
  // switching off would hold without anything having been reset.
  GpsSectionRig rig;
  rig.drive->answers = {steering_answer(0.02)};
  rig.run(kT0);
  ASSERT_EQ(rig.wheel->starts, 1);
  ASSERT_FALSE(rig.state.step.gps_section.steer_trace.empty());
  // A trim planted by hand, so that the reset to 0 checked below is a visible change.
  rig.state.step.gps_section.steering.steer_trim = 0.2;

  rig.features.gps_drive = false;
  auto t = rig.run(kT0 + 0.05);
  EXPECT_EQ(rig.state.step.gps_section.gps_word, "OFF");
  EXPECT_EQ(rig.state.gps.status, "OFF");
  EXPECT_EQ(rig.wheel->stops, 1);
  EXPECT_FALSE(rig.state.neighbours.g29);
  EXPECT_TRUE(rig.state.step.gps_section.steer_trace.empty());
  EXPECT_EQ(rig.state.step.gps_section.steering.steer_trim, 0.0);
  EXPECT_FALSE(rig.state.step.gps_section.route_cache.valid);
  EXPECT_FALSE(t->ctx.gps_steer);  // the heading hold or 0 steers
}

TEST(GpsDriveSection, MissingTelemetryIsNoDataWithoutAFollowerRun) {
  // One field goes missing at a time on a fresh rig, which shows that each of the five is enough
  // on its own to keep both the follower and the wheel from being started.
  for (const char* missing : {"heading", "input_steering", "pos_x", "pos_z", "nav_distance_m"}) {
    GpsSectionRig rig;
    testing::mark_missing(rig.frame, missing);
    rig.drive->answers = {steering_answer(0.1)};
    auto t = rig.run(kT0);
    EXPECT_EQ(rig.drive->calls, 0) << missing;
    EXPECT_EQ(rig.wheel->starts, 0) << missing;
    // The tick still leaves a trace record, with mode 0 because the route follower did not steer;
    // the trace therefore has no gap where telemetry failed.
    EXPECT_EQ(rig.state.step.gps_section.steer_trace.size(), 1u) << missing;
    EXPECT_EQ(rig.state.step.gps_section.steer_trace.back().mode, 0u) << missing;
    EXPECT_EQ(rig.state.step.gps_section.gps_word, "WAIT MATCH") << missing;  // the short hold takes it
  }
}

TEST(GpsDriveSection, FirstTickSeedsTheSteeringFromTheDriversInput) {
  GpsSectionRig rig;
  rig.frame.input_steering = 0.3f;
  // Having no last command is what triggers the seeding. Without it the history would not hold the
  // 0.3 the driver is steering, and the first tick could be taken for a driver override.
  rig.state.step.outputs.last_steering_cmd.reset();
  rig.drive->answers = {steering_answer(0.3)};
  rig.run(kT0);
  // The comparison uses the float literal on purpose of exactness: 0.3f widened to double is not
  // equal to the double 0.3.
  EXPECT_EQ(rig.state.step.outputs.steering_history.front(), 0.3f);
  EXPECT_EQ(rig.state.step.gps_section.gps_word, "GPS STEER");
}

TEST(GpsDriveSection, AnEmptyHistoryWithoutAWheelIsTheDriverAtOnce) {
  GpsSectionRig rig;
  rig.state.step.outputs.last_steering_cmd = 0.0;  // no seeding
  // An empty history has an infinite deviation, so any input, even 0, is out of reach of the
  // commands. The takeover is decided before the follower is asked, hence no calls below.
  rig.state.step.outputs.steering_history.clear();
  rig.drive->answers = {steering_answer(0.0)};
  auto t = rig.run(kT0);
  EXPECT_EQ(rig.state.step.gps_section.gps_word, "DRIVER");
  EXPECT_EQ(rig.drive->calls, 0);
  EXPECT_EQ(t->ctx.gps_steer, 0.0);
  EXPECT_GE(rig.state.decisions.recenter_grace_until, kT0 + 1.5);
}

TEST(GpsDriveSection, ADriverTickRaisesTheGraceAndNeverLowersIt) {
  GpsSectionRig rig;
  rig.state.step.outputs.last_steering_cmd = 0.0;
  rig.state.step.outputs.steering_history = {0.0};
  rig.frame.input_steering = 0.5f;  // far from every command
  // This is later than the 1.5 s a driver tick asks for, so assigning the new end instead of
  // taking the later of the two would shorten it to kT0 + 1.5.
  rig.state.decisions.recenter_grace_until = kT0 + 10;
  rig.run(kT0);
  EXPECT_EQ(rig.state.step.gps_section.gps_word, "DRIVER");
  EXPECT_EQ(rig.state.decisions.recenter_grace_until, kT0 + 10);
  // The next tick's history starts from the driver's input.
  EXPECT_THAT(rig.state.step.outputs.steering_history, ::testing::ElementsAre(0.5));
}

// All cases run a single tick, so two calls mean the second look happens within the same tick. A
// script with one answer keeps giving it, which is how the same answer is met on both looks.
TEST(GpsDriveSection, ARecheckAsksTheFollowerASecondTime) {
  struct Case {
    const char* what;
    std::vector<gps::GpsStepOutput> answers;
    int calls;
    std::string word;
  };
  auto provisional = steering_answer(0.0);
  // The flag is all that separates this answer from a firm one: the path is there, but the
  // junction ahead is not settled, so it earns a second look and is not steered if it comes back
  // unchanged.
  provisional.junction_unresolved = true;
  auto wait_route = gps::GpsStepOutput::word_only("WAIT ROUTE");
  // Here the answer brings lanes and a zero speed cap along with its word, and the tick ends in
  // WAIT MATCH; the dropped provisional path above ends in WAIT ROUTE.
  wait_route.lanes = steering_answer(0).lanes;
  wait_route.speed_cap_ms = 0.0;
  const Case cases[] = {
      {"firm at once", {steering_answer(0.0)}, 1, "GPS STEER"},
      {"recheck player twice", {gps::GpsStepOutput::word_only("RECHECK PLAYER")}, 2, "NO PLAYER"},
      {"recheck player, then firm", {gps::GpsStepOutput::word_only("RECHECK PLAYER"), steering_answer(0.0)}, 2,
       "GPS STEER"},
      {"a provisional path is dropped", {provisional}, 2, "WAIT ROUTE"},
      {"wait route with a stop, then the short hold", {wait_route}, 2, "WAIT MATCH"},
  };
  for (const Case& c : cases) {
    GpsSectionRig rig;
    rig.drive->answers.assign(c.answers.begin(), c.answers.end());
    rig.run(kT0);
    EXPECT_EQ(rig.drive->calls, c.calls) << c.what;
    EXPECT_EQ(rig.state.step.gps_section.gps_word, c.word) << c.what;
  }
}

TEST(GpsDriveSection, TheRouteCacheIsFilledFromFirmSteeringAndKeptOverARecheck) {
  GpsSectionRig rig;
  // One answer is used per tick here. A plain RECHECK is not asked again within its tick, unlike
  // RECHECK PLAYER; if it were, the second tick would already reach NO MATCH and lose the cache.
  rig.drive->answers = {steering_answer(0.0), gps::GpsStepOutput::word_only("RECHECK"),
                        gps::GpsStepOutput::word_only("NO MATCH")};
  rig.run(kT0);
  EXPECT_TRUE(rig.state.step.gps_section.route_cache.valid);
  rig.run(kT0 + 0.05);  // RECHECK, inactive: kept
  EXPECT_TRUE(rig.state.step.gps_section.route_cache.valid);
  rig.run(kT0 + 0.1);  // any other word forgets it
  EXPECT_FALSE(rig.state.step.gps_section.route_cache.valid);
}

// Each case makes one firm tick to fill the cache and then loses the live path. The age allowed
// depends on speed: 0.5 s is too old at 10 m/s but still good at 7 m/s. A provisional path counts
// as lost when the second look returns it again.
TEST(GpsDriveSection, TheRememberedRouteBridgesAShortLossOfTheLivePath) {
  struct Case {
    const char* what;
    gps::GpsStepOutput lost;  // the follower's answer after one firm tick
    double after;             // s after the firm tick
    float speed;              // m/s
    bool same_route;
    std::string word;
    bool steers;
  };
  auto provisional = steering_answer(0.0);
  provisional.junction_unresolved = true;
  const auto recheck = gps::GpsStepOutput::word_only("RECHECK");
  const Case cases[] = {
      {"a recheck", recheck, 0.05, 10.0f, true, "WAIT MATCH", true},
      {"a provisional path twice", provisional, 0.05, 10.0f, true, "WAIT MATCH", true},
      {"too old at speed", recheck, 0.5, 10.0f, true, "WAIT MATCH", false},
      {"older but slow", recheck, 0.5, 7.0f, true, "WAIT MATCH", true},
      {"another route", recheck, 0.05, 10.0f, false, "WAIT MATCH", false},
  };
  for (const Case& c : cases) {
    GpsSectionRig rig;
    rig.frame.speed_ms = c.speed;
    rig.drive->answers = {steering_answer(0.0), c.lost};
    auto first = rig.run(kT0);
    rig.store_output(first->ctx);
    // Without a filled cache the cases that expect no bridge would pass for the wrong reason, so
    // the case stops here.
    ASSERT_TRUE(rig.state.step.gps_section.route_cache.valid) << c.what;
    // A new destination id makes it another route. The remembered lanes belong to the old one and
    // must not steer, however fresh they are.
    if (!c.same_route) rig.destination->id = "00000000000000cd";
    rig.run(kT0 + c.after);
    // Without the bridge the short hold keeps the wheel, not the route follower's path.
    EXPECT_EQ(rig.state.step.gps_section.gps_word, c.word) << c.what;
    // The word is WAIT MATCH in every case, so the trace mode is what tells the two holds apart: 1
    // when the remembered route steers, 0 when the short hold does.
    EXPECT_EQ(rig.state.step.gps_section.steer_trace.back().mode, c.steers ? 1u : 0u) << c.what;
  }
}

// When the first look fails and the second is firm, the tick still steers by the remembered route
// and says WAIT MATCH; a firm first look goes straight to GPS STEER. In both cases the wheel stays
// under route steering and the cache survives.
TEST(GpsDriveSection, AFirmPathBackAfterARecheckKeepsTheRememberedRoute) {
  struct Case {
    const char* what;
    std::vector<gps::GpsStepOutput> next;  // the follower's answers on the second tick
    std::string word;
  };
  auto firm = steering_answer(0.0);
  firm.lanes->front().geometry.height = shm::LaneHeight{0.0, 0.0, 0.0, 0.0};  // the heights must agree too
  const auto recheck = gps::GpsStepOutput::word_only("RECHECK PLAYER");
  const Case cases[] = {
      {"firm again after a second look", {recheck, firm}, "WAIT MATCH"},
      {"firm at the first look", {firm}, "GPS STEER"},
  };
  for (const Case& c : cases) {
    GpsSectionRig rig;
    rig.drive->answers = {firm};
    auto first = rig.run(kT0);
    rig.store_output(first->ctx);
    ASSERT_TRUE(rig.state.step.gps_section.route_cache.valid) << c.what;
    // This replaces what is left of the script, so the second tick starts at the first answer of
    // the case.
    rig.drive->answers.assign(c.next.begin(), c.next.end());
    rig.run(kT0 + 0.05);
    EXPECT_EQ(rig.state.step.gps_section.gps_word, c.word) << c.what;
    EXPECT_EQ(rig.state.step.gps_section.steer_trace.back().mode, 1u) << c.what;
    EXPECT_TRUE(rig.state.step.gps_section.route_cache.valid) << c.what;
  }
}

TEST(GpsDriveSection, ALaneChangeAlwaysForgetsTheRouteCache) {
  GpsSectionRig rig;
  rig.drive->answers = {steering_answer(0.0)};
  rig.run(kT0);
  ASSERT_TRUE(rig.state.step.gps_section.route_cache.valid);
  rig.state.gps.maneuver_active = true;
  // A positive offset is to the right, which the indicator request checked below confirms. The
  // follower's answer is the same firm one that filled the cache, so the manoeuvre by itself must
  // clear it.
  rig.state.gps.maneuver_offset_m = 3.5;
  rig.features.auto_blinkers = true;
  rig.run(kT0 + 0.05);
  EXPECT_FALSE(rig.state.step.gps_section.route_cache.valid);
  EXPECT_EQ(rig.state.step.gps_section.indicator_request, "r");
}

TEST(GpsDriveSection, ThePublishedWordFollowsItsPrecedence) {
  struct Case {
    const char* what;
    std::optional<CollisionVerdict> verdict;
    bool waiting_for_limit;
    std::string word;
  };
  CollisionVerdict blocked;
  blocked.outcome = ScanOutcome::Blocked;
  blocked.cap_ms = 0.0;
  blocked.distance_m = 5.0;
  // The obstacle case also waits for a road limit, so it tests the order between the two words and
  // not just that an obstacle is reported.
  const Case cases[] = {
      {"plain", std::nullopt, false, "GPS STEER"},
      {"an obstacle override wins", blocked, true, "OBSTACLE STOP"},
      {"waiting for a road limit", std::nullopt, true, "WAIT LIMIT"},
  };
  for (const Case& c : cases) {
    GpsSectionRig rig;
    rig.drive->answers = {steering_answer(0.0)};
    if (c.verdict) rig.guard->verdicts = {*c.verdict};
    rig.waiting_for_road_limit = c.waiting_for_limit;
    rig.run(kT0);
    EXPECT_EQ(rig.state.step.gps_section.gps_word, c.word) << c.what;
    // The word is kept twice, in the section's own state and in the published status, and the two
    // must agree after a tick.
    EXPECT_EQ(rig.state.gps.status, c.word) << c.what;
  }
}

TEST(GpsDriveSection, SteeringKeepsTwentyTraceRecords) {
  GpsSectionRig rig;
  rig.drive->answers = {steering_answer(0.0)};
  for (int i = 0; i < 25; ++i) {
    auto t = rig.run(kT0 + 0.05 * i);
    rig.store_output(t->ctx);
  }
  const auto& trace = rig.state.step.gps_section.steer_trace;
  // Of 25 ticks the first five records must have been dropped. The assertion ends the test on a
  // wrong size, since reading the last record of an empty trace would be undefined.
  ASSERT_EQ(trace.size(), kSteerTraceLength);
  // The last tick is number 24, 1.2 s after the start. Record times are rounded to hundredths, so
  // the expected value is rounded the same way.
  EXPECT_DOUBLE_EQ(trace.back().time, std::round((kT0 + 0.05 * 24) * 100) / 100);
  EXPECT_EQ(trace.back().mode, 1u);
  EXPECT_DOUBLE_EQ(trace.back().speed, 10.0);
}

TEST(GpsDriveSection, RepeatedLaneDecisionsAreLoggedOnce) {
  testing::LogCapture logs;
  GpsSectionRig rig;
  rig.drive->answers = {steering_answer(0.0)};
  rig.run(kT0);
  rig.run(kT0 + 0.05);
  // The decision names the lateral move under way: a pass starting is a new one.
  rig.state.gps.maneuver_active = true;
  rig.state.gps.maneuver_kind = "pass";
  rig.run(kT0 + 0.1);
  int lines = 0;
  for (const auto& line : logs.messages(config::LogLevel::info)) {
    if (line.find("GPS lane decision: GPS STEER;") != std::string::npos) ++lines;
  }
  // Three ticks give two lines: the first decision, nothing for the identical second tick, and one
  // more when the pass begins.
  EXPECT_EQ(lines, 2);
}

TEST(GpsDriveSection, ACarOrAnotherGameReadsNoWheel) {
  GpsSectionRig rig;
  rig.drive->answers = {steering_answer(0.0)};
  rig.state.identification.vehicle_profile = config::VehicleProfile::car;
  rig.run(kT0);
  EXPECT_EQ(rig.wheel->starts, 0);
  // With the truck profile back, the game id is the one remaining reason not to start the wheel.
  // The start count is cumulative on this rig, so it must still be 0.
  rig.state.identification.vehicle_profile = config::VehicleProfile::truck;
  rig.frame.game_id = "ats";
  rig.run(kT0 + 0.05);
  EXPECT_EQ(rig.wheel->starts, 0);
}

TEST(GpsDriveSection, WithoutARouteFollowerTheDriveHasNoData) {
  GpsSectionRig rig;
  rig.state.gps_drive.reset();
  rig.run(kT0);
  // Mode 0 shows that the tick completed and was recorded without route steering, so a null
  // follower is a supported state.
  EXPECT_EQ(rig.state.step.gps_section.steer_trace.back().mode, 0u);
}

// The tick at 1.9 m/s logs nothing. At exactly 2.0 m/s the tick at 0.1 s logs, the one at 0.6 s is
// too soon, and the one at 1.1 s is a full second later and logs again.
TEST(GpsDriveSection, TheRouteHoldEvidenceIsLoggedFrom2MetresPerSecondOncePerSecond) {
  testing::LogCapture logs;
  GpsSectionRig rig;
  rig.drive->answers = {steering_answer(0.0)};
  rig.frame.speed_ms = 1.9f;
  rig.run(kT0);
  rig.frame.speed_ms = 2.0f;
  rig.run(kT0 + 0.1);
  rig.run(kT0 + 0.6);
  rig.run(kT0 + 1.1);
  int lines = 0;
  for (const auto& m : logs.messages(config::LogLevel::info)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (m.rfind("GPS route hold evidence: frame ", 0) != 0) continue;
    ++lines;
    EXPECT_THAT(m, ::testing::HasSubstr("; RouteGapDescription { age_ms: ")) << m;
  }
  EXPECT_EQ(lines, 2);
}

// ---- what the route follower is told, and the step's timings -----------------------------

TEST(GpsDriveSection, TheFollowerSeesTheRoutesStaticObstacleAsItStandsNow) {
  struct Case {
    const char* what;
    std::optional<CollisionVerdict> verdict;
    std::optional<gps::StaticObstacleNote> note;  // distance NaN: none
  };
  CollisionVerdict blocked;
  blocked.outcome = ScanOutcome::Blocked;
  blocked.distance_m = 40.0;
  blocked.object_id = "actor 0x1f40";
  // The category is set next to the object id to show which one becomes the label: the id wins,
  // the category is used when there is no id, and the label is empty when there is neither.
  blocked.category = ObstacleCategory::Cone;
  CollisionVerdict limited;
  limited.outcome = ScanOutcome::Limited;
  limited.distance_m = 25.0;
  limited.category = ObstacleCategory::Barrier;
  CollisionVerdict clear;
  const Case cases[] = {
      {"blocked, named by its object", blocked, gps::StaticObstacleNote{"blocked", "actor 0x1f40", 40.0}},
      {"limited, named by its category", limited, gps::StaticObstacleNote{"limited", "barrier", 25.0}},
      {"clear without a distance", clear, gps::StaticObstacleNote{"clear", "", kNaN}},
      {"no verdict: an old note goes", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    GpsSectionRig rig;
    rig.drive->answers = {steering_answer(0.0)};
    // A note from an obstacle met long ago.
    rig.state.gps.static_obstacle = gps::StaticObstacleNote{"blocked", "old", 60.0};
    rig.state.decisions.route_static_obstacle = c.verdict;
    rig.run(kT0);
    ASSERT_EQ(rig.drive->calls, 1) << c.what;
    // The fake follower keeps the note as it was during its call, so this checks that the note was
    // refreshed before the follower ran, not merely by the end of the tick.
    const auto& seen = rig.drive->seen_static_obstacle;
    ASSERT_EQ(seen.has_value(), c.note.has_value()) << c.what;
    if (!c.note) continue;
    EXPECT_EQ(seen->state, c.note->state) << c.what;
    EXPECT_EQ(seen->label, c.note->label) << c.what;
    // NaN is not equal to itself, so a missing distance needs its own check.
    if (std::isnan(c.note->distance_m)) {
      EXPECT_TRUE(std::isnan(seen->distance_m)) << c.what;
    } else {
      EXPECT_EQ(seen->distance_m, c.note->distance_m) << c.what;
    }
  }
}

TEST(GpsDriveSection, TheKeepRightHintIsLeftAsTheTripSectionWroteIt) {
  // Both values are tried because a section that wrote a fixed hint would still pass with one of
  // them.
  for (const bool hint : {false, true}) {
    GpsSectionRig rig;
    rig.drive->answers = {steering_answer(0.0)};
    rig.state.gps.quick_maneuvers = hint;
    rig.run(kT0);
    EXPECT_EQ(rig.state.gps.quick_maneuvers, hint);
  }
}

// The preparation time runs from the start of the step to the first look, 40 ms here, and the
// second look must not move it. The path time adds up both looks, 7 + 7 = 14 ms. When the driver
// steers, the earlier 5 ms stays and the path time is 0.
TEST(GpsDriveSection, TheRouteFollowerRecordsItsPreparationAndPathTimes) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::vector<gps::GpsStepOutput> answers;
    bool driver;  // the driver steers: the follower does not run
    milliseconds pre_gps;
    milliseconds path;
  };
  const Case cases[] = {
      {"one pass", {steering_answer(0.0)}, false, milliseconds(40), milliseconds(7)},
      {"two passes", {gps::GpsStepOutput::word_only("RECHECK PLAYER")}, false, milliseconds(40), milliseconds(14)},
      {"the driver steers", {steering_answer(0.0)}, true, milliseconds(5), milliseconds(0)},
  };
  for (const Case& c : cases) {
    GpsSectionRig rig;
    rig.drive->answers.assign(c.answers.begin(), c.answers.end());
    // The fake follower moves this clock forward by 7 ms per call, so the times come out exact and
    // do not depend on the machine.
    rig.drive->clock = &rig.clock;
    rig.drive->time_per_step = milliseconds(7);
    if (c.driver) {
      // A last command prevents seeding and the cleared history then reads as the driver, the same
      // way in as in the empty history test.
      rig.state.step.outputs.last_steering_cmd = 0.0;
      rig.state.step.outputs.steering_history.clear();
    }
    // The context is built apart from the run because the clock and the timings have to be set
    // before the section starts.
    auto t = rig.context(kT0);
    t->ctx.clock = &rig.clock;
    t->ctx.timings.started = rig.clock.steady_now();
    t->ctx.timings.pre_gps = milliseconds(5);  // as the step measured it before the section
    rig.clock.advance(milliseconds(40));
    t->result = autopilot::gps_drive(rig.state, t->ctx);
    EXPECT_EQ(t->ctx.timings.pre_gps, c.pre_gps) << c.what;
    EXPECT_EQ(t->ctx.timings.path, c.path) << c.what;
  }
}

// ---- through the control step ------------------------------------------------------------

class GpsStepTest : public StepTest {
 protected:
  GpsStepTest() {
    image.pe_header(native::compiled_eut2_build());
    state.features.gps_drive = true;
    state.features.speed_control = false;
    // The fixture and the state share this follower, so a test can change its script between
    // ticks.
    state.gps_drive = drive;
    state.gps_builds = &builds;
    // Each call hands over a new reader of the image, which the receiver owns. The image holds
    // just the executable header, so the scripted follower supplies all path data.
    state.gps_process_opener = [this](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
      return std::unique_ptr<native::NativeRead>(image.memory());
    };
    f.speed_ms = 10.0f;
    link->set_frame(f);
  }
  shm::TelemetrySnapshot f = dt::live_frame(1);
  std::shared_ptr<ScriptedGpsDrive> drive = std::make_shared<ScriptedGpsDrive>();
  native::GameBuilds builds = native::compiled_game_builds();
  testing::ImageBuilder image;
};

TEST_F(GpsStepTest, TheGpsSteeringReachesTheAxisAndANaNNeverDoes) {
  drive->answers = {steering_answer(0.05)};
  ASSERT_TRUE(run(f, kT0));
  ASSERT_FALSE(link->axes_written().empty());
  // If no steering was written, the fallback of -9 fails the next check instead of reading an
  // empty optional.
  const double steered = link->axes_written().back().steer.value_or(-9);
  EXPECT_GT(steered, 0.0);
  // The first tick may send less than the 0.05 the follower asked for, but not more.
  EXPECT_LE(steered, 0.05);
  EXPECT_EQ(state.gps.status, "GPS STEER");

  drive->answers = {steering_answer(kNaN)};
  // The frame number moves on so that the second run sees a new frame rather than a repeat of the
  // first.
  ++f.frame;
  link->set_frame(f);
  ASSERT_TRUE(run(f, kT0 + 0.05));
  // The tick must write a real 0 in place of the NaN, and the status reports it as the driver
  // steering. A NaN here would fail the comparison.
  EXPECT_EQ(link->axes_written().back().steer, 0.0);
  EXPECT_EQ(state.gps.status, "DRIVER");
  // The next tick starts from the driver's input, then the 0 that was sent.
  EXPECT_THAT(state.step.outputs.steering_history, ::testing::ElementsAre(0.0, 0.0));
}

}  // namespace
}  // namespace drovara::drive::test
