// The release clean-up: the switches the autopilot latched go back, and only the game's
// telemetry confirms that they did.

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "controller_fixture.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;
constexpr double kTick = 0.05;

// The bit index comes back as an optional and is dereferenced unchecked, so name has to be a known
// flag. Just that bit changes; the others keep the values the frame already had.
void set_frame_flag(shm::TelemetrySnapshot& frame, const char* name, bool on) {
  const unsigned bit = *shm::truck_flag_bit(name);
  if (on) {
    frame.truck_flags |= 1u << bit;
  } else {
    frame.truck_flags &= ~(1u << bit);
  }
}

// tick_at and run_for share frame_no and now: every tick made through them gets a higher frame
// number, and now is the loop time of the last one. A test that needs the same frame twice has to
// call tick itself.
class ReleaseCleanupTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    ap = std::make_unique<LocalAutopilot>(make());
    ap->with_state([](AutopilotState& s) { s.features.speed_control = false; });
  }
  void TearDown() override { ap->stop(); }

  // A new frame shaped by `shape`, ticked at loop time t.
  void tick_at(double t, const std::function<void(shm::TelemetrySnapshot&)>& shape = {}) {
    auto frame = dt::live_frame(++frame_no);
    // An empty shape leaves the plain live frame; calling an empty std::function would throw.
    if (shape) shape(frame);
    last_shape = shape;
    ASSERT_TRUE(tick(*ap, frame, t));
    now = t;
  }
  // Ticks every 50 ms for `seconds` with the same shape of frame.
  void run_for(double seconds, const std::function<void(shm::TelemetrySnapshot&)>& shape) {
    // Half a tick is added before the cast so that a quotient just under a whole number does not
    // lose a tick; 0.25 s gives 5.
    const int ticks = static_cast<int>(seconds / kTick + 0.5);
    // tick_at moves now, so the start is kept and each time is worked out from it; the last tick
    // falls on start + seconds.
    const double start = now;
    for (int i = 1; i <= ticks; ++i) tick_at(start + i * kTick, shape);
  }
  template <class F>
  auto state(F&& f) {
    return ap->with_state(std::forward<F>(f));
  }
  std::string cleanup_state() {
    return state([](AutopilotState& s) { return s.game_input.journal.cleanup_state; });
  }

  std::unique_ptr<LocalAutopilot> ap;
  std::uint32_t frame_no = 0;
  double now = kT0;
  std::function<void(shm::TelemetrySnapshot&)> last_shape;
};

void hazards_on(shm::TelemetrySnapshot& f) { set_frame_flag(f, "hazard_warning", true); }
void hazards_off(shm::TelemetrySnapshot& f) { set_frame_flag(f, "hazard_warning", false); }

TEST_F(ReleaseCleanupTest, HazardsLatchedByTheAutopilotAreSwitchedOffAndConfirmed) {
  tick_at(kT0, hazards_on);
  ASSERT_TRUE(ap->engage());
  // Marks the hazards as the autopilot's by hand, since a frame showing them on does not tell who
  // switched them. disengage then logs them as applied and starts the check of their release.
  state([](AutopilotState& s) { s.step.hazards_by_autopilot = true; });
  ASSERT_TRUE(ap->disengage());
  EXPECT_TRUE(log_has(*ap, "Hazards: Autopilot applied True"));
  EXPECT_TRUE(log_has(*ap, "Autopilot OFF: checking release of Hazards"));
  EXPECT_EQ(link->button_downs("flasher4way"), 0) << "opened in the frame of the final pass";

  tick_at(now + kTick, hazards_on);
  EXPECT_EQ(link->button_downs("flasher4way"), 1);
  EXPECT_TRUE(log_has(*ap, "Hazards: restore requested"));
  EXPECT_TRUE(state([](AutopilotState& s) { return s.game_input.cleanup_holds_control; }));

  // Off from here: confirmed only after 0.2 s and two frames showing it.
  run_for(0.25, hazards_on);
  // now is kT0 + 0.30 here, so off shows from 0.35. At 0.50 two frames have shown it but for just
  // 0.15 s; at 0.56 its 0.21 s is enough.
  const double off_from = now + kTick;
  tick_at(off_from, hazards_off);
  tick_at(off_from + 0.15, hazards_off);
  EXPECT_FALSE(log_has(*ap, "Hazards: game confirmed OFF"));
  tick_at(off_from + 0.21, hazards_off);
  EXPECT_TRUE(log_has(*ap, "Hazards: game confirmed OFF"));
  EXPECT_EQ(cleanup_state(), "complete");
  // Still one press: the 0.25 s of waiting with the hazards on brought no second one, which would
  // have worked the same toggle again.
  EXPECT_EQ(link->button_downs("flasher4way"), 1);
  state([](AutopilotState& s) {
    EXPECT_FALSE(s.game_input.journal.owned.contains("hazards"));
    EXPECT_FALSE(s.game_input.cleanup_holds_control);
  });
  EXPECT_GT(link->release_if_no_buttons_calls(), 0);
}

TEST_F(ReleaseCleanupTest, ConfirmationNeedsTwoFramesShowingTheValue) {
  tick_at(kT0, hazards_on);
  ASSERT_TRUE(ap->engage());
  state([](AutopilotState& s) { s.step.hazards_by_autopilot = true; });
  ASSERT_TRUE(ap->disengage());
  tick_at(now + kTick, hazards_on);
  ASSERT_EQ(link->button_downs("flasher4way"), 1);
  run_for(0.25, hazards_on);

  const double off_from = now + kTick;
  tick_at(off_from, hazards_off);
  // The plug-in keeps publishing that one frame: the value shows long enough, but in one frame.
  for (const double later : {0.1, 0.25, 0.4}) {
    // The old frame number is used without raising it, and tick is called directly because tick_at
    // would make a new frame. By 0.4 s the time is long met, yet the state is still pending.
    auto same = dt::live_frame(frame_no);
    hazards_off(same);
    ASSERT_TRUE(tick(*ap, same, off_from + later));
  }
  EXPECT_FALSE(log_has(*ap, "Hazards: game confirmed OFF"));
  EXPECT_EQ(cleanup_state(), "pending");
  // The second frame number showing off arrives here, and no further wait follows because the
  // value has been off since off_from.
  tick_at(off_from + 0.45, hazards_off);
  EXPECT_TRUE(log_has(*ap, "Hazards: game confirmed OFF"));
  EXPECT_EQ(link->button_downs("flasher4way"), 1);
}

struct RetarderCase {
  std::uint32_t baseline;
  const char* input;
  std::uint32_t expected_to;
  std::uint32_t shown_after;
};

class RetarderRestore : public ReleaseCleanupTest, public ::testing::WithParamInterface<RetarderCase> {};

TEST_P(RetarderRestore, StepsBackToTheDriversLevel) {
  const auto& c = GetParam();
  std::uint32_t level = 3;
  // Captures level by reference, so changing level later changes the frames made after it without
  // a new shape.
  const auto shown = [&](shm::TelemetrySnapshot& f) { f.retarder_level = level; };
  tick_at(kT0, shown);
  state([&](AutopilotState& s) {
    // Records c.baseline as the driver's level and 3 as the one applied, as if the autopilot had
    // changed it; release works from this entry.
    config::interventions::record_applied(s.game_input.journal, "retarder", config::ControlValue{c.baseline},
                                          config::ControlValue{3u});
  });
  tick_at(now + kTick, shown);  // the game shows the autopilot's level
  ASSERT_TRUE(ap->release());  // releases what the journal owns
  tick_at(now + kTick, shown);
  EXPECT_EQ(link->button_downs(c.input), 1);
  state([&](AutopilotState& s) {
    const auto& entry = s.game_input.journal.pending.at("retarder");
    EXPECT_EQ(entry.expected_from, 3u);
    EXPECT_EQ(entry.expected_to, c.expected_to);
  });

  level = c.shown_after;
  run_for(0.4, shown);
  EXPECT_TRUE(log_has(*ap, "Retarder: game confirmed level " + std::to_string(c.shown_after)));
  EXPECT_FALSE(state([](AutopilotState& s) { return s.game_input.retarder_owned || s.game_input.journal.owned.contains("retarder"); }));
}

// From level 3, baseline 0 is reached with one retarder0 press and baseline 2 with one
// retarderdown step.
INSTANTIATE_TEST_SUITE_P(Baselines, RetarderRestore,
                         ::testing::Values(RetarderCase{0, "retarder0", 0, 0}, RetarderCase{2, "retarderdown", 2, 2}));

// Releases that the game never confirms give up, each for its own reason.
struct NeverRestored {
  const char* name;
  std::function<void(shm::TelemetrySnapshot&)> shape;
  int presses;
  double gives_up_after_s;  // from the first evaluation
  const char* message;
};

class NeverRestoredTable : public ReleaseCleanupTest, public ::testing::WithParamInterface<NeverRestored> {};

TEST_P(NeverRestoredTable, GivesUpUnconfirmed) {
  const auto& c = GetParam();
  tick_at(kT0, c.shape);
  state([](AutopilotState& s) {
    config::interventions::record_applied(s.game_input.journal, "left_indicator", config::ControlValue{false},
                                          config::ControlValue{true});
  });
  ASSERT_TRUE(ap->release());
  const double first = now + kTick;
  // The first of these ticks is the first evaluation, so the last comes 0.15 s before the limit:
  // for 2.5 s, 48 ticks end at 2.35 s. The next 0.2 s reach 2.55 s, which pins the moment of
  // giving up between the two.
  run_for(c.gives_up_after_s - 0.1, c.shape);
  EXPECT_FALSE(log_has(*ap, c.message));
  EXPECT_EQ(cleanup_state(), "pending");
  run_for(0.2, c.shape);
  EXPECT_TRUE(log_has(*ap, c.message)) << "after " << now - first << " s";
  EXPECT_EQ(cleanup_state(), "unconfirmed");
  EXPECT_EQ(link->button_downs("lblinker"), c.presses);
  run_for(1.0, c.shape);  // given up: no more presses
  EXPECT_EQ(link->button_downs("lblinker"), c.presses);
}

// An indicator that stays on whatever is pressed uses up five presses before its 2.5 s run out.
// Without buttons the same time passes with no press going down. A missing channel has a longer
// limit, 4.05 s, and is reported as observed None.
INSTANTIATE_TEST_SUITE_P(
    Reasons, NeverRestoredTable,
    ::testing::Values(
        NeverRestored{"IndicatorStaysOn", [](shm::TelemetrySnapshot& f) { set_frame_flag(f, "lblinker", true); }, 5, 2.5,
                      "Left indicator: OFF cleanup unconfirmed; observed True"},
        NeverRestored{"NoButtons",
                      [](shm::TelemetrySnapshot& f) {
                        set_frame_flag(f, "lblinker", true);
                        f.capabilities &= ~shm::kCapInputButtons;
                      },
                      0, 2.5, "Left indicator: OFF cleanup unconfirmed; observed True"},
        NeverRestored{"ChannelMissing", [](shm::TelemetrySnapshot& f) { dt::mark_missing(f, "lblinker"); }, 0, 4.05,
                      "Left indicator: OFF cleanup unconfirmed; observed None"}),
    [](const auto& info) { return std::string(info.param.name); });

// A press that cannot go out still counts as an attempt: the entry stays pending with attempts at
// 1, and the log line carries the retry note.
TEST_F(ReleaseCleanupTest, NoButtonsReportsEveryAttemptAsRetryPending) {
  const auto shape = [](shm::TelemetrySnapshot& f) {
    set_frame_flag(f, "hazard_warning", true);
    f.capabilities &= ~shm::kCapInputButtons;
  };
  tick_at(kT0, shape);
  state([](AutopilotState& s) {
    config::interventions::record_applied(s.game_input.journal, "hazards", config::ControlValue{false}, config::ControlValue{true});
  });
  ASSERT_TRUE(ap->release());
  tick_at(now + kTick, shape);
  EXPECT_TRUE(log_has(*ap, "Hazards: restore requested - retry pending"));
  EXPECT_EQ(state([](AutopilotState& s) { return s.game_input.journal.pending.at("hazards").attempts; }), 1u);
}

TEST_F(ReleaseCleanupTest, PauseStopsPressingAndAgeing) {
  const auto shown = [](shm::TelemetrySnapshot& f) { set_frame_flag(f, "parking_brake", true); };
  const auto paused = [&](shm::TelemetrySnapshot& f) {
    shown(f);
    f.paused = 1;
  };
  tick_at(kT0, shown);
  state([](AutopilotState& s) {
    config::interventions::record_applied(s.game_input.journal, "parking_brake", config::ControlValue{false},
                                          config::ControlValue{true});
  });
  ASSERT_TRUE(ap->release());
  run_for(1.0, shown);
  const int before_pause = link->button_downs("parkingbrake");
  EXPECT_EQ(before_pause, 2);

  // New frame numbers keep coming during these ten seconds, so it is the pause and not a repeated
  // frame that stops the presses.
  run_for(10.0, paused);
  EXPECT_EQ(link->button_downs("parkingbrake"), before_pause);
  EXPECT_FALSE(log_has(*ap, "Parking brake: OFF cleanup unconfirmed; observed True"));

  // Resumed: presses again at once and has its whole time again.
  tick_at(now + kTick, shown);
  EXPECT_EQ(link->button_downs("parkingbrake"), before_pause + 1);
  // Without the pause the entry has now been open for about 3 s, longer than the 2.5 s after which
  // the indicator case gives up. It is still pending, so resuming restarted the time instead of
  // carrying on from the 1.0 s before the pause.
  run_for(2.0, shown);
  EXPECT_FALSE(log_has(*ap, "Parking brake: OFF cleanup unconfirmed; observed True"));
  EXPECT_EQ(cleanup_state(), "pending");
}

TEST_F(ReleaseCleanupTest, AnEntryIsEvaluatedOncePerFrameAfterAPress) {
  auto frame = dt::live_frame(++frame_no);
  set_frame_flag(frame, "rblinker", true);
  ASSERT_TRUE(tick(*ap, frame, kT0));
  state([](AutopilotState& s) {
    config::interventions::record_applied(s.game_input.journal, "right_indicator", config::ControlValue{false},
                                          config::ControlValue{true});
  });
  ASSERT_TRUE(ap->release());
  frame.frame = ++frame_no;
  ASSERT_TRUE(tick(*ap, frame, kT0 + 0.05));
  EXPECT_EQ(link->button_downs("rblinker"), 1);
  // The same frame long after the retry time: not evaluated again.
  ASSERT_TRUE(tick(*ap, frame, kT0 + 0.8));
  // This is 0.75 s after the first press. The new frame just 0.05 s later brings the second one,
  // so the retry was waiting for a frame, not for time.
  EXPECT_EQ(link->button_downs("rblinker"), 1);
  frame.frame = ++frame_no;
  ASSERT_TRUE(tick(*ap, frame, kT0 + 0.85));
  EXPECT_EQ(link->button_downs("rblinker"), 2);
}

TEST_F(ReleaseCleanupTest, AnotherGameSessionGetsNoRestore) {
  // This tick fills last_frame, which is dereferenced below.
  tick_at(kT0);
  ASSERT_TRUE(ap->engage());
  state([](AutopilotState& s) {
    s.step.signal_side = Side::left;
    s.step.hazards_by_autopilot = true;
    s.tick_state.last_frame->session_id = 0x7777;  // the truck now belongs to another session
    // Called directly under with_state, so that no tick comes between and replaces last_frame with
    // its changed session_id.
    s.restore_toggles(kT0 + 0.1);
    // The marks are dropped and the journal owns neither switch, so there is no entry from which a
    // later clean-up could press in the other session.
    EXPECT_FALSE(s.game_input.journal.owned.contains("left_indicator") || s.game_input.journal.owned.contains("hazards"));
    EXPECT_FALSE(s.step.signal_side || s.step.hazards_by_autopilot || s.game_input.retarder_owned);
  });
}

}  // namespace
}  // namespace drovara::drive::test
