/*
 * Runs whole controller ticks on made-up telemetry frames and checks when the controller drives,
 * suspends, releases the controls or reports an error. A tick first has to accept the frame's
 * session, its freshness and its readings; only then does the fake control step run, and its step
 * count shows whether the tick got that far. The fake link counts acquires, releases and axis
 * writes, and the event log shows what the driver was told. Loop times are passed in by hand, so
 * tests can sit exactly on a limit. Most tests first tick once while idle to adopt a session and
 * then engage, and they raise the frame counter so that staleness does not interfere.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "controller_fixture.hpp"
#include "shm/snapshot.hpp"
#include "util/json.hpp"

namespace drovara::drive::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Counts the log lines whose text starts with prefix. The comparison begins at character 9, past
// what the log puts before the text, and a line shorter than nine characters would make compare
// throw.
int events_with(const LocalAutopilot& ap, const std::string& prefix) {
  int n = 0;
  for (const auto& line : ap.shared()->event_log->lines()) n += line.compare(9, prefix.size(), prefix) == 0;
  return n;
}

// The id serves both as the test's name and as the state id the tick has to report.
struct AvailabilityCase {
  const char* id;
  // Receives the test's own frame and the controller's live features, so a case can spoil a
  // reading and switch on the feature that needs it.
  std::function<void(shm::TelemetrySnapshot&, config::Features&)> arrange;
};

// Each case runs twice, once with an idle and once with an engaged controller, since the two
// differ in what becomes of the engagement.
class Availability : public ControllerTest, public ::testing::WithParamInterface<AvailabilityCase> {};

TEST_P(Availability, IdleControllerIsReleasedUnderTheId) {
  auto ap = make();
  auto frame = dt::live_frame(1);
  ASSERT_TRUE(tick(ap, frame, 1000.1));  // adopts the session
  ASSERT_EQ(state_id(ap), "ready");
  frame = dt::live_frame(2);
  ap.with_state([&](AutopilotState& s) { GetParam().arrange(frame, s.features); });
  // The missing target comes from the control step and not from the frame or the features, so
  // arrange cannot produce it.
  if (std::string(GetParam().id) == "road_limit_unavailable") step->target.reset();
  ASSERT_TRUE(tick(ap, frame, 1000.2));
  EXPECT_EQ(state_id(ap), GetParam().id);
  EXPECT_FALSE(ap.engaged());
  // The frame was turned down before the control step.
  EXPECT_EQ(step->steps, 0);
}

TEST_P(Availability, EngagedControllerIsSuspendedUnderTheId) {
  auto ap = make();
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.1));
  // Engaging after the first tick means the session is already known, so a different session id in
  // the next frame counts as a change and not as a first adoption.
  ASSERT_TRUE(ap.engage());
  auto frame = dt::live_frame(2);
  ap.with_state([&](AutopilotState& s) { GetParam().arrange(frame, s.features); });
  if (std::string(GetParam().id) == "road_limit_unavailable") step->target.reset();
  ASSERT_TRUE(tick(ap, frame, 1000.2));
  EXPECT_EQ(state_id(ap), GetParam().id);
  // A new game session is a new drive: the driver engages again for it.
  EXPECT_EQ(ap.engaged(), std::string(GetParam().id) != "session_changed");
  // The first tick ran idle and the second was suspended, so the step was not reached even though
  // the controller was engaged.
  EXPECT_EQ(step->steps, 0);
  ap.stop();
}

INSTANTIATE_TEST_SUITE_P(
    EveryId, Availability,
    ::testing::Values(
        AvailabilityCase{"paused", [](shm::TelemetrySnapshot& f, config::Features&) { f.paused = 1; }},
        AvailabilityCase{"input_inactive", [](shm::TelemetrySnapshot& f, config::Features&) { f.input_attached = 0; }},
        AvailabilityCase{"speed_unavailable",
                         [](shm::TelemetrySnapshot& f, config::Features&) { dt::mark_missing(f, "speed_ms"); }},
        AvailabilityCase{"override_unavailable",
                         [](shm::TelemetrySnapshot& f, config::Features& fe) {
                           // The override feature is turned on together with the missing reading,
                           // so that the throttle input is one the controller needs.
                           fe.driver_override = true;
                           dt::mark_missing(f, "input_throttle");
                         }},
        AvailabilityCase{"session_changed", [](shm::TelemetrySnapshot& f, config::Features&) { f.session_id = 7; }},
        AvailabilityCase{"road_limit_unavailable", [](shm::TelemetrySnapshot&, config::Features&) {}}),
    [](const auto& info) { return std::string(info.param.id); });

// The limit is strict: the counter is first seen at 1000.0, exactly 2.0 s later the state is still
// ready, and at 2.1 s it is stale.
TEST_F(ControllerTest, StaleAfterMoreThanTwoSecondsOfTheSameCounter) {
  auto ap = make();
  const auto frame = dt::live_frame(5);
  ASSERT_TRUE(tick(ap, frame, 1000.0));
  ASSERT_TRUE(tick(ap, frame, 1002.0));
  EXPECT_EQ(state_id(ap), "ready");
  ASSERT_TRUE(tick(ap, frame, 1002.1));
  EXPECT_EQ(state_id(ap), "stale");
}

TEST_F(ControllerTest, StaleSuspensionHoldsUntilTheCounterMoves) {
  auto ap = make();
  const auto frame = dt::live_frame(5);
  ASSERT_TRUE(tick(ap, frame, 1000.0));
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(tick(ap, frame, 1002.1));
  ASSERT_EQ(state_id(ap), "stale");
  // Taken after the tick that went stale, so the later comparisons count only steps made during or
  // after the suspension.
  const int steps = step->steps;
  // Later ticks with the same counter stay stale and never reach the control step.
  for (double t = 1002.15; t < 1004.0; t += 0.05) {
    ASSERT_TRUE(tick(ap, frame, t));
    EXPECT_EQ(state_id(ap), "stale");
  }
  EXPECT_EQ(step->steps, steps);
  // One new counter value is enough: the same tick both leaves the stale state and drives.
  ASSERT_TRUE(tick(ap, dt::live_frame(6), 1004.0));
  EXPECT_EQ(state_id(ap), "ready");
  EXPECT_EQ(step->steps, steps + 1);
  ap.stop();
}

TEST_F(ControllerTest, IdleStaleIsReleasedEveryTick) {
  auto ap = make();
  const auto frame = dt::live_frame(5);
  ASSERT_TRUE(tick(ap, frame, 1000.0));
  ASSERT_TRUE(tick(ap, frame, 1002.1));
  ASSERT_TRUE(tick(ap, frame, 1002.2));
  EXPECT_EQ(state_id(ap), "stale");
  // The idle controller stays stale over two ticks, but the driver is told once.
  EXPECT_EQ(events_with(ap, "Telemetry stopped"), 1);
}

// The suspension starts at 1001.0. At 1002.9, 1.9 s in, the controls are still held; at 1003.0,
// exactly 2.0 s in, they are released. This limit includes its end point, unlike the one for
// staleness.
TEST_F(ControllerTest, SuspensionGivesTheControlsBackAfterTwoSeconds) {
  auto ap = make();
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.0));
  ASSERT_TRUE(ap.engage());
  // Release counts are compared with this baseline, so calls made before the suspension do not
  // matter.
  const int released = link->release_calls();
  std::uint32_t counter = 2;
  // Each frame gets a fresh counter, so that the trouble stays the missing speed and does not turn
  // into staleness.
  auto without_speed = [&counter] {
    auto f = dt::live_frame(counter++);
    dt::mark_missing(f, "speed_ms");
    return f;
  };
  ASSERT_TRUE(tick(ap, without_speed(), 1001.0));
  EXPECT_EQ(state_id(ap), "speed_unavailable");
  // A find result of 0 means the message begins with this text; whatever follows it is left open.
  EXPECT_EQ(ap.assistance().message.find("Speed telemetry unavailable — pedals released, steering held"), 0u);
  ASSERT_TRUE(tick(ap, without_speed(), 1002.9));
  EXPECT_EQ(link->release_calls(), released);
  ASSERT_TRUE(tick(ap, without_speed(), 1003.0));
  EXPECT_EQ(link->release_calls(), released + 1);
  // Giving the controls back does not end the engagement, which is why the controller can take
  // them again by itself below.
  EXPECT_TRUE(ap.engaged());
  EXPECT_EQ(ap.assistance().message.find("Speed telemetry unavailable — controls released"), 0u);
  EXPECT_EQ(events_with(ap, "Speed telemetry unavailable — controls released"), 1);
  // Further ticks under the same trouble neither write axes nor release again.
  const auto axes = link->axes_written().size();
  ASSERT_TRUE(tick(ap, without_speed(), 1003.1));
  EXPECT_EQ(link->axes_written().size(), axes);
  EXPECT_EQ(link->release_calls(), released + 1);

  // When the telemetry comes back the controls are taken again and the step drives.
  const int acquired = link->acquire_calls();
  ASSERT_TRUE(tick(ap, dt::live_frame(counter++), 1003.2));
  EXPECT_EQ(state_id(ap), "ready");
  EXPECT_EQ(link->acquire_calls(), acquired + 1);
  // This is the first step of the whole test, as the earlier ticks were idle or suspended.
  EXPECT_EQ(step->steps, 1);
  ap.stop();
}

TEST_F(ControllerTest, FailedReacquireAfterASuspensionIsAnError) {
  auto ap = make();
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.0));
  ASSERT_TRUE(ap.engage());
  auto missing = dt::live_frame(2);
  dt::mark_missing(missing, "speed_ms");
  ASSERT_TRUE(tick(ap, missing, 1001.0));
  // The same frame is used again 2.0 s later, which is just within the staleness limit, so the
  // suspension for missing speed lasts long enough to release the controls.
  ASSERT_TRUE(tick(ap, missing, 1003.0));
  // Set only now, because engage() had to succeed first. The next good frame has to acquire again
  // and meets this error.
  link->set_acquire_error(shm::ShmError{shm::ShmErrorKind::ControlOwnership, shm::msg::kOwnedElsewhere});
  auto result = tick(ap, dt::live_frame(3), 1003.1);
  // The tick hands on the link's own error and does not drive without control.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, shm::msg::kOwnedElsewhere);
  EXPECT_EQ(step->steps, 0);
  ap.stop();
}

TEST_F(ControllerTest, SuspensionWritesPedalsOnlyWhereItShould) {
  auto ap = make();
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.0));
  ASSERT_TRUE(ap.engage());
  const auto before = link->axes_written().size();
  // suspend is called directly, which leaves the tick's own checks out of the picture. A pause
  // writes no axes at all.
  ap.with_state([](AutopilotState& s) { s.suspend("paused", 1000.5); });
  EXPECT_EQ(link->axes_written().size(), before);
  ap.with_state([](AutopilotState& s) { s.suspend("error", 1000.6); });
  const auto axes = link->axes_written();
  ASSERT_EQ(axes.size(), before + 1);
  // An axis without a value is left out of the write: the pedals go to zero while steering and
  // clutch are not touched.
  EXPECT_FALSE(axes.back().steer.has_value());
  EXPECT_EQ(axes.back().throttle, 0.0);
  EXPECT_EQ(axes.back().brake, 0.0);
  EXPECT_FALSE(axes.back().clutch.has_value());
  const int events = static_cast<int>(ap.log().size());
  // Suspending again under the same id adds no further event line, so a lasting trouble does not
  // fill the log.
  ap.with_state([](AutopilotState& s) { s.suspend("error", 1000.7); });
  EXPECT_EQ(static_cast<int>(ap.log().size()), events);
  ap.stop();
}

// The game was restarted under the engaged controller: nothing of the old drive reaches the new
// game, not the pedals, not a re-taken control; the status says to engage again.
TEST_F(ControllerTest, ANewGameSessionEndsTheEngagementUntilTheDriverEngagesAgain) {
  auto ap = make();
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.0));
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(tick(ap, dt::live_frame(2), 1000.1));
  const int acquired = link->acquire_calls();
  const int steps = step->steps;

  // The second argument is the session id. The changed session ends the engagement at once,
  // without the two seconds of hold that missing telemetry gets.
  ASSERT_TRUE(tick(ap, dt::live_frame(3, 0x7777), 1000.2));
  EXPECT_FALSE(ap.engaged());
  EXPECT_FALSE(link->has_control());
  EXPECT_EQ(state_id(ap), "session_changed");
  EXPECT_EQ(ap.assistance().message.find("Game session changed — engage again"), 0u) << ap.assistance().message;
  EXPECT_TRUE(ap.assistance().requires_engage);
  EXPECT_EQ(events_with(ap, "Game session changed — engage again"), 1);
  const auto axes = link->axes_written().size();
  const auto buttons = link->buttons_written().size();
  // Runs 36 good frames of the new session, from 1000.4 to 1002.15. Fresh counters rule out
  // staleness, so only the ended engagement keeps the controller from acting.
  for (std::uint32_t n = 4; n < 40; ++n) ASSERT_TRUE(tick(ap, dt::live_frame(n, 0x7777), 1000.2 + 0.05 * n));
  EXPECT_EQ(link->acquire_calls(), acquired);
  EXPECT_EQ(link->axes_written().size(), axes);
  EXPECT_EQ(link->buttons_written().size(), buttons);
  EXPECT_EQ(step->steps, steps);

  // The new session was adopted by the tick that noticed it, so after engaging again the very next
  // tick drives.
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(tick(ap, dt::live_frame(41, 0x7777), 1002.5));
  EXPECT_TRUE(ap.engaged());
  EXPECT_EQ(step->steps, steps + 1);
  ap.stop();
}

// Both conditions hold for this frame, and the session check comes first. That tick also adopts
// the session, so the same frame reports the pause on the next one.
TEST_F(ControllerTest, NewSessionThatIsPausedStopsWithSessionChangedFirst) {
  auto ap = make();
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.0));
  auto frame = dt::live_frame(2, 0x7777);
  frame.paused = 1;
  ASSERT_TRUE(tick(ap, frame, 1000.1));
  EXPECT_EQ(state_id(ap), "session_changed");
  ASSERT_TRUE(tick(ap, frame, 1000.2));
  EXPECT_EQ(state_id(ap), "paused");
}

// The plug-in description is the latest frame's: made again when one of its fields changes within
// the session, and again after choosing a game emptied it.
TEST_F(ControllerTest, ThePluginDescriptionIsTheLatestFramesOwn) {
  auto ap = make();
  // The lambda returns the description by value, so the comparisons work on a copy taken inside
  // with_state.
  const auto description = [&] { return ap.with_state([](AutopilotState& s) { return *s.tick_state.plugin_info; }); };
  auto frame = dt::live_frame(1, 0x4444);
  ASSERT_TRUE(tick(ap, frame, 1000.0));
  EXPECT_EQ(description(), shm::plugin_info_json(frame));
  frame = dt::live_frame(2, 0x4444);
  // The session id stays the same, so a description made only once per session would now be out of
  // date.
  frame.channel_registered_count += 1;
  ASSERT_TRUE(tick(ap, frame, 1000.1));
  EXPECT_EQ(description(), shm::plugin_info_json(frame));
  ASSERT_TRUE(ap.select_game(std::nullopt));
  EXPECT_EQ(description(), util::Json::object());
  // Only the frame number is new; session and channel count are those of the tick before, and
  // still the description has to come back after being emptied.
  frame.frame = 3;
  ASSERT_TRUE(tick(ap, frame, 1000.2));
  EXPECT_EQ(description(), shm::plugin_info_json(frame));
  ap.stop();
}

// Engaging before any frame has arrived is allowed. With no earlier session to differ from, the
// first one is adopted without ending the engagement, and the same tick drives.
TEST_F(ControllerTest, FirstFrameAdoptsItsSessionAndDrives) {
  auto ap = make();
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(tick(ap, dt::live_frame(1, 0x4444), 1000.1));
  EXPECT_EQ(state_id(ap), "ready");
  EXPECT_EQ(step->steps, 1);
  ap.with_state([](AutopilotState& s) {
    EXPECT_THAT(s.tick_state.session, Optional(0x4444u));
    ASSERT_TRUE(s.tick_state.plugin_info);
    EXPECT_EQ(s.tick_state.journal_scope.game, "eut2");
  });
  ap.stop();
}

// With no target from the first tick on, the state id is the same for an idle and an engaged
// controller; the speed target stays empty and the engagement is kept.
TEST_F(ControllerTest, NoTargetSuspendsEngagedAndMarksIdle) {
  step->target.reset();
  auto ap = make();
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.0));
  EXPECT_EQ(state_id(ap), "road_limit_unavailable");
  EXPECT_FALSE(ap.with_state([](AutopilotState& s) { return s.decisions.speed_target_ms.has_value(); }));
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(tick(ap, dt::live_frame(2), 1000.1));
  EXPECT_EQ(state_id(ap), "road_limit_unavailable");
  EXPECT_TRUE(ap.engaged());
  EXPECT_EQ(step->steps, 0);
  ap.stop();
}

TEST_F(ControllerTest, LastingRoadLimitSuspensionIsAnnouncedOnceAndEndsItsHold) {
  auto ap = make();
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.0));
  ASSERT_TRUE(ap.engage());
  step->target.reset();
  const int released = link->release_calls();
  std::uint32_t counter = 2;
  // The suspension begins at 1000.05, so every tick of this loop falls inside its two seconds of
  // hold.
  for (double t = 1000.05; t < 1002.0; t += 0.05) ASSERT_TRUE(tick(ap, dt::live_frame(counter++), t));
  EXPECT_EQ(events_with(ap, "Road limit unavailable"), 1);
  EXPECT_EQ(link->release_calls(), released);
  ASSERT_TRUE(tick(ap, dt::live_frame(counter++), 1002.1));
  EXPECT_EQ(link->release_calls(), released + 1);
  // The prefix fits both the first announcement and the one made when the controls are released,
  // hence two lines, and the tick after that adds none.
  EXPECT_EQ(events_with(ap, "Road limit unavailable"), 2);
  ASSERT_TRUE(tick(ap, dt::live_frame(counter++), 1002.2));
  EXPECT_EQ(events_with(ap, "Road limit unavailable"), 2);
  EXPECT_TRUE(ap.engaged());
  ap.stop();
}

TEST_F(ControllerTest, MissingSpeedMattersOnlyToTheSpeedFeatures) {
  auto ap = make();
  // With these three features off nothing asks for the speed, so the missing reading does not make
  // the controller unavailable.
  ap.with_state([](AutopilotState& s) {
    s.features.speed_control = false;
    s.features.speed_limiter = false;
    s.features.red_light_stop = false;
  });
  auto frame = dt::live_frame(1);
  dt::mark_missing(frame, "speed_ms");
  ASSERT_TRUE(tick(ap, frame, 1000.0));
  EXPECT_EQ(state_id(ap), "ready");
}

// The stored value is the time an input is due to come up: at 1000.5 the first two are due and
// lblinker is not.
TEST_F(ControllerTest, DueButtonReleasesStopAtTheFirstFailure) {
  auto ap = make();
  ap.with_state([](AutopilotState& s) {
    s.game_input.held_inputs["flasher4way"] = 1000.0;
    s.game_input.held_inputs["horn"] = 1000.0;
    s.game_input.held_inputs["lblinker"] = 2000.0;
  });
  link->fail_button("flasher4way");
  auto result = tick(ap, dt::live_frame(1), 1000.5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "button write failed");
  ap.with_state([](AutopilotState& s) {
    EXPECT_TRUE(s.game_input.held_inputs.contains("flasher4way"));
    // The horn was due as well. It is still held because the failure on flasher4way ended the
    // round before its turn, and the failed input stays listed for another try.
    EXPECT_TRUE(s.game_input.held_inputs.contains("horn"));
    EXPECT_TRUE(s.game_input.held_inputs.contains("lblinker"));
  });
  link->fail_button("flasher4way", false);
  // With the link working again, one tick releases both inputs left over from the failed round.
  ASSERT_TRUE(tick(ap, dt::live_frame(2), 1000.6));
  ap.with_state([](AutopilotState& s) {
    EXPECT_EQ(s.game_input.held_inputs.size(), 1u);
    EXPECT_TRUE(s.game_input.held_inputs.contains("lblinker"));
  });
}

// Once the parking brake button comes up, an idle controller has no more use for the controls and
// offers them back. An engaged one still drives with them, so the count stays at 1.
TEST_F(ControllerTest, ParkingBrakeReleaseGivesBackIdleControlsOnly) {
  auto ap = make();
  ap.with_state([](AutopilotState& s) { s.game_input.held_inputs["parkingbrake"] = 1000.0; });
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.5));
  EXPECT_EQ(link->release_if_no_buttons_calls(), 1);

  ASSERT_TRUE(ap.engage());
  // Entered again because the first tick released the input and took it off the list.
  ap.with_state([](AutopilotState& s) { s.game_input.held_inputs["parkingbrake"] = 1000.0; });
  ASSERT_TRUE(tick(ap, dt::live_frame(2), 1000.6));
  EXPECT_EQ(link->release_if_no_buttons_calls(), 1);
  ap.stop();
}

TEST_F(ControllerTest, TraceSampleGoesToTheIncidentRecorder) {
  auto ap = make();
  auto frame = dt::live_frame(1);
  // An empty game id is filed as "unknown", and a speed that is not a number must neither fail the
  // tick nor keep the sample out.
  frame.game_id = "";
  frame.speed_ms = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(tick(ap, frame, 1000.0));
  EXPECT_EQ(ap.with_state([](AutopilotState& s) { return s.tick_state.incidents->recent_count(); }), 1u);
  ap.with_state([](AutopilotState& s) { EXPECT_EQ(s.tick_state.journal_scope.game, "unknown"); });
}

// ---- pre-warm of the collision guard's static shapes --------------------------------------

class CountingGuard final : public CollisionGuard {
 public:
  CollisionVerdict physical_scan_step(const RigTelemetryScope&, std::span<const native::LaneCurve>, double, double,
                                      double) override {
    return {};
  }
  bool scan_in_flight() const override { return false; }
  bool prewarm_finished() const override { return finished; }
  // Notes where each pre-warm began. The position is read without a check, so the scope must carry
  // one.
  void start_prewarm(const RigTelemetryScope& scope, double) override { starts.push_back(*scope.pos_x); }
  void reset_drive_scan_state(bool) override {}
  // Set to false by a test to act out a pre-warm that is still running.
  bool finished = true;
  std::vector<double> starts;
};

// Rounding goes down and not towards zero: -0.1 belongs to cell -1, or the cells on both sides of
// the origin would merge into one. Values too large for the integer stop at its limits, since
// converting them directly is undefined, and NaN gives 0.
TEST(PrewarmCell, FloorsToFortyMetreCellsWithSaturation) {
  EXPECT_EQ(autopilot::prewarm_cell(39.9), 0);
  EXPECT_EQ(autopilot::prewarm_cell(40.1), 1);
  EXPECT_EQ(autopilot::prewarm_cell(-0.1), -1);
  EXPECT_EQ(autopilot::prewarm_cell(std::nan("")), 0);
  EXPECT_EQ(autopilot::prewarm_cell(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(autopilot::prewarm_cell(-1e300), std::numeric_limits<std::int64_t>::min());
}

// 39.9 m lies in cell 0 and 40.1 m in cell 1. Crossing over during a running pre-warm starts
// nothing yet; the start follows once that one has ended, and 40.2 m, still in cell 1, adds no
// other.
TEST_F(ControllerTest, CreepingIntoTheNextCellPrewarmsOnceThePreviousEnded) {
  auto guard = std::make_shared<CountingGuard>();
  DriveNeighbours n;
  n.control_step = step;
  n.guard = guard;
  auto ap = make_with(n);
  ap.with_state([](AutopilotState& s) { s.features.gps_drive = true; });
  auto frame_at = [](std::uint32_t n, double x) {
    auto f = dt::live_frame(n);
    f.capabilities |= shm::kCapRigMetadata;
    f.speed_ms = 0.1f;
    f.nav_distance_m = 500.0f;
    f.pos_x = x;
    return f;
  };
  ASSERT_TRUE(tick(ap, frame_at(1, 39.9), 1000.0));
  EXPECT_THAT(guard->starts, ElementsAre(39.9));
  guard->finished = false;
  ASSERT_TRUE(tick(ap, frame_at(2, 40.1), 1000.1));
  EXPECT_EQ(guard->starts.size(), 1u);
  // The remembered key must stay on cell 0 while the start is put off. If it moved on already, the
  // next tick would see no change and cell 1 would be left out.
  ap.with_state([](AutopilotState& s) { EXPECT_EQ(s.neighbours.last_prewarm_key->cell_x, 0); });
  guard->finished = true;
  ASSERT_TRUE(tick(ap, frame_at(3, 40.1), 1000.2));
  EXPECT_THAT(guard->starts, ElementsAre(39.9, 40.1));
  ASSERT_TRUE(tick(ap, frame_at(4, 40.2), 1000.3));
  EXPECT_EQ(guard->starts.size(), 2u);
}

// Of six samples the first two are dropped and the order is kept; an empty history gives an empty
// result.
TEST(RecentSteering, GivesTheLastFourOldestFirst) {
  AutopilotState s;
  s.step.outputs.steering_history = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  EXPECT_THAT(autopilot::recent_steering_samples(s), ElementsAre(0.3, 0.4, 0.5, 0.6));
  s.step.outputs.steering_history.clear();
  EXPECT_TRUE(autopilot::recent_steering_samples(s).empty());
}

}  // namespace
}  // namespace drovara::drive::test
