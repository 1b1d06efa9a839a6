// The turn indicators: the yaw-rate indicators without GPS drive and the GPS drive's signal
// management, one section tick at a time on a scripted game link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/step_sections.hpp"
#include "law_rig.hpp"
#include "section_tick.hpp"
#include "shm/journal_frame.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;

// About 0.0278 turns/s against a threshold of 7 / 360, about 0.0194. The sign gives the side:
// positive asks for the left indicator, negative for the right one.
constexpr double kTurning = 10.0 / 360.0;  // turns/s, above the default 7 deg/s

// The yaw-rate indicators on plain structs: the section's output carried out by the plain
// actuator and settled, as the step does.
struct YawRig {
  // 10 m/s is fast enough for the yaw rate to be evaluated; at the 1 m/s used further down,
  // turning is ignored.
  YawRig() { rig.frame.speed_ms = 10.0f; }
  // One tick at `now` with the yaw rate `y`.
  void tick(double now, double y) {
    // The order matters: the section decides from the side settled on the previous tick, the
    // actuator carries the actions out, and settling combines the decision with the actuator's
    // report. A refused press therefore never becomes an indicator the autopilot believes it owns.
    const sections::YawBlinkerInputs in{rig.frame, now, auto_blinkers, gps_drive, y, signal_side};
    const auto out = sections::yaw_blinkers(in, memory, rig.settings);
    signal_side = sections::settle_yaw_blinkers(out, rig.actuator.apply(now, out.actions));
  }
  std::vector<std::string> presses() const { return rig.presses(); }

  LawRig rig;
  YawBlinkerMemory memory;
  // The side the autopilot signals, carried from one tick to the next; empty when it signals none.
  std::optional<Side> signal_side;
  bool auto_blinkers = true;
  bool gps_drive = false;
};

class YawBlinkersTest : public ::testing::Test, public YawRig {
 protected:
  // `n` ticks at the loop rate with the yaw rate `y`.
  void ticks(int n, double y) {
    // The time advances after each tick, so when the loop ends now is already 0.05 s past the last
    // tick. Checks against the time of the last tick must subtract that step.
    for (int i = 0; i < n; ++i) {
      tick(now, y);
      now += 0.05;
    }
  }

  double now = kT0;
};

// 0.5 s at 20 Hz is 10 ticks; at 5 Hz it is 2.5, which rounds up to 3.
TEST_F(YawBlinkersTest, TheIndicatorComesOnAfterTheDelayInTicks) {
  struct Case {
    double loop_hz;
    int ticks;  // round(0.5 s x loop_hz)
  };
  for (const Case c : {Case{20, 10}, Case{5, 3}}) {
    SCOPED_TRACE(c.loop_hz);
    // A fresh rig for each case, so that tick counts and presses from the previous loop rate do
    // not carry over.
    YawRig r;
    r.rig.settings.loop_hz = c.loop_hz;
    for (int i = 1; i <= c.ticks; ++i) {
      // The clock moves a whole second per tick, so a delay measured in time would end far too
      // early. The press still has to wait for the tick count.
      r.tick(kT0 + i, -kTurning);
      EXPECT_EQ(r.presses().size(), i == c.ticks ? 1u : 0u) << "tick " << i;
    }
    EXPECT_EQ(r.presses(), (std::vector<std::string>{"rblinker"}));
    EXPECT_EQ(r.signal_side, Side::right);
    EXPECT_TRUE(r.rig.actuator.owned.contains("right_indicator"));
  }
}

// The ten refused ticks have used up the delay, so one more tick is enough once the buttons work;
// the wait does not start again.
TEST_F(YawBlinkersTest, ARefusedPressLeavesTheIndicatorUnownedAndIsAskedAgain) {
  rig.actuator.buttons = false;
  ticks(10, kTurning);
  EXPECT_TRUE(presses().empty());
  EXPECT_FALSE(signal_side);
  rig.actuator.buttons = true;
  ticks(1, kTurning);
  EXPECT_EQ(presses(), (std::vector<std::string>{"lblinker"}));
  EXPECT_EQ(signal_side, Side::left);
}

TEST_F(YawBlinkersTest, TheHysteresisBandKeepsTheIndicatorAndTenStraightTicksReleaseIt) {
  ticks(10, kTurning);
  ASSERT_EQ(signal_side, Side::left);
  // Half the threshold for 200 ticks, which is 10 s: too little to switch an indicator on, too
  // much to count as straight.
  ticks(200, 0.5 * 7.0 / 360.0);  // between 30 % and 100 % of the threshold
  EXPECT_EQ(signal_side, Side::left);
  ticks(9, 0.0);
  EXPECT_EQ(signal_side, Side::left);
  ticks(1, 0.0);
  EXPECT_FALSE(signal_side);
  ASSERT_TRUE(rig.actuator.pending.contains("left_indicator"));
  // The release may happen 0.1 s after the tick that asked for it. That tick ran at now - 0.05,
  // because the helper has already moved the time on.
  EXPECT_NEAR(rig.actuator.release_not_before.at("left_indicator"), now - 0.05 + 0.1, 1e-9);
  EXPECT_EQ(presses().size(), 1u);  // the release clean-up switches it off, not this section
}

TEST_F(YawBlinkersTest, StandingStillEvaluatesNothingUnlessAnIndicatorIsOn) {
  rig.frame.speed_ms = 1.0f;
  ticks(30, kTurning);
  EXPECT_EQ(presses().size(), 0u);
  // Turning while slow must not build up the delay; otherwise the indicator would come on at once
  // when the truck speeds up.
  EXPECT_EQ(memory.above_ticks, 0u);

  rig.frame.speed_ms = 10.0f;
  ticks(10, kTurning);
  ASSERT_EQ(signal_side, Side::left);
  rig.frame.speed_ms = 0.0f;
  // With an indicator on, the section keeps evaluating at standstill, so ten straight ticks
  // release it just as they do at speed.
  ticks(10, 0.0);
  EXPECT_FALSE(signal_side);
}

// The lamp shown is the right one while the turn is to the left, so a lamp on the opposite side
// blocks the press too.
TEST_F(YawBlinkersTest, AnIndicatorTheGameAlreadyShowsGetsNoCompany) {
  set_flag(rig.frame, "rblinker", true);
  ticks(30, kTurning);
  EXPECT_EQ(presses().size(), 0u);
}

// With the setting at 0.1 deg/s, a rate of 0.4 would be above the threshold if the setting were
// used as it is. No press at 0.4 and one at 0.6 place the floor between the two.
TEST_F(YawBlinkersTest, TheThresholdHasAFloor) {
  rig.settings.blinker_yaw_degs = 0.1;  // below what the settings allow
  ticks(30, 0.4 / 360.0);
  EXPECT_EQ(presses().size(), 0u);
  ticks(10, 0.6 / 360.0);
  EXPECT_EQ(presses().size(), 1u);
}

// Without GPS drive the same input would give a press on the tenth of these 30 ticks.
TEST_F(YawBlinkersTest, IdleUnderGpsDrive) {
  gps_drive = true;
  ticks(30, kTurning);
  EXPECT_EQ(presses().size(), 0u);
}

// ---- signal management ----

struct SignalRig {
  // Sets up what signalling needs: both features on, a status that counts as GPS steering, and a
  // journal scope that matches the frame. With another scope the journal's entries would not count
  // as the autopilot's own.
  SignalRig() {
    rig.state.features.auto_blinkers = true;
    rig.state.features.gps_drive = true;
    rig.state.gps.status = "GPS STEER";
    rig.state.game_input.journal.scope = autopilot::session_scope_of(rig.frame);
  }
  // The time is given in seconds since kT0, not since the last tick. The request is "l", "r" or
  // empty and must be set before the section runs, since the section reads it from the step.
  void tick(double after, std::optional<std::string> request) {
    rig.state.step.gps_section.indicator_request = std::move(request);
    StepContext& ctx = rig.begin(kT0 + after);
    autopilot::gps_turn_indicators(rig.state, ctx);
  }
  // The game shows the flags; the journal sees them as the tick's observation does.
  void show(bool left, bool right) {
    // Sets both lamps, so the one not meant to be lit must be passed as false. Calling set_flag
    // alone changes the frame without the journal observing it.
    set_flag(rig.frame, "lblinker", left);
    set_flag(rig.frame, "rblinker", right);
    config::interventions::observe_controls(rig.state.game_input.journal, shm::journal_frame(rig.frame));
  }
  std::vector<std::string> presses() const { return rig.presses(); }

  SectionTick rig;
};

class GpsIndicatorsTest : public ::testing::Test, public SignalRig {};

// The first press comes at 0 s. At 0.8 s it is too early for another, and at 0.85 s the second one
// is due.
TEST_F(GpsIndicatorsTest, ASignalTheGameNeverShowsGetsTwoConfirmingPresses085Apart) {
  tick(0, "l");
  EXPECT_EQ(rig.state.game_input.indicator_side, Side::left);
  EXPECT_EQ(presses(), (std::vector<std::string>{"lblinker"}));
  rig.release_held();
  tick(0.8, "l");
  EXPECT_EQ(presses().size(), 1u);
  tick(0.85, "l");
  EXPECT_EQ(presses().size(), 2u);
  rig.release_held();
  // Runs from 1.0 to 4.75 s, well past the times at which further presses 0.85 s apart would fall,
  // to show that two is the limit.
  for (double t = 1.0; t < 5.0; t += 0.25) tick(t, "l");
  EXPECT_EQ(presses().size(), 2u);
}

// The lamp is seen before 0.85 s, so the second press that would be due by the tick at 1.0 s is
// not made. When the request ends, the side is cleared at once while the journal still holds the
// release as pending.
TEST_F(GpsIndicatorsTest, AConfirmedSignalIsNotPressedAgainAndEndsWithTheRequest) {
  tick(0, "r");
  show(false, true);
  rig.release_held();
  tick(1.0, "r");
  EXPECT_EQ(presses().size(), 1u);
  tick(1.05, std::nullopt);
  EXPECT_FALSE(rig.state.game_input.indicator_side);
  EXPECT_TRUE(rig.state.game_input.journal.pending.contains("right_indicator"));
}

// The request stays "l" throughout, so it is the hazard lights alone that end the signal, and no
// further press follows.
TEST_F(GpsIndicatorsTest, HazardsSwitchTheSignalOff) {
  tick(0, "l");
  set_flag(rig.frame, "hazard_warning", true);
  tick(0.1, "l");
  EXPECT_FALSE(rig.state.game_input.indicator_side);
  EXPECT_EQ(presses().size(), 1u);
}

// The opposite lamp lighting up during the autopilot's own signal is taken as the driver's action,
// and the journal marks the left side as manual. The mark outlasts the lamps: with both dark at
// 2.0 s the left request is still ignored, while a request for the right goes through.
TEST_F(GpsIndicatorsTest, TheDriverFlippingTheLeverSuppressesTheRequest) {
  tick(0, "l");
  show(false, true);  // the driver signals right
  tick(0.1, "l");
  EXPECT_FALSE(rig.state.game_input.indicator_side);
  EXPECT_TRUE(rig.state.game_input.journal.manual.contains("left_indicator"));
  show(false, false);
  rig.release_held();
  tick(2.0, "l");
  EXPECT_FALSE(rig.state.game_input.indicator_side);
  EXPECT_EQ(presses().size(), 1u);
  tick(2.1, "r");  // a new request is signalled again
  EXPECT_EQ(rig.state.game_input.indicator_side, Side::right);
}

TEST_F(GpsIndicatorsTest, ACancelledIndicatorStaysOffForTheRestOfItsRequest) {
  tick(0, "l");
  // The lamp must be seen lit first. Going dark after that counts as a cancellation, while a lamp
  // that never lit is pressed again, as in the first test of this fixture.
  show(true, false);
  tick(0.5, "l");
  show(false, false);  // the driver cancels
  rig.release_held();
  tick(1.0, "l");
  EXPECT_FALSE(rig.state.game_input.indicator_side);
  EXPECT_FALSE(rig.state.game_input.journal.owned.contains("left_indicator"));
  tick(3.0, "l");
  EXPECT_EQ(presses().size(), 1u);
  // The tick without a request is what ends the suppression; without it the next "l" would still
  // belong to the cancelled request.
  tick(3.1, std::nullopt);
  tick(3.2, "l");  // after the request ended it is signalled anew
  EXPECT_EQ(rig.state.game_input.indicator_side, Side::left);
  EXPECT_EQ(presses().size(), 2u);
}

TEST_F(GpsIndicatorsTest, AnIndicationIsHonouredOnlyWhenItIsTheAutopilots) {
  struct Case {
    const char* name;
    bool left_shown;
    std::optional<Side> own_before;  // the autopilot's signal before the tick
    bool own_left_released;          // the journal releases the autopilot's left signal
    bool same_scope;
    const char* request;
    // Expected:
    std::optional<Side> side;
    std::size_t presses;
  };
  // A lit left lamp means different things depending on who owns it. The driver's blocks a request
  // for the right; the autopilot's own gives way with one press. A lamp still being released can
  // be taken back without a press, since it is already lit, but not when the journal belongs to
  // another session.
  const std::vector<Case> cases = {
      {"the driver's left, request right", true, std::nullopt, false, true, "r", std::nullopt, 0},
      {"own left, changing sides", true, Side::left, false, true, "r", Side::right, 1},
      {"own left being released, request left again", true, std::nullopt, true, true, "l", Side::left, 0},
      {"the same in another game session", true, std::nullopt, true, false, "l", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalRig fixture;
    SectionTick& r = fixture.rig;
    if (c.own_before) {
      (void)r.state.set_indicator(c.own_before);
    }
    // Setting the side and clearing it again leaves the journal with a release under way, the
    // state in which the lamp is still lit but the autopilot has let go of it.
    if (c.own_left_released) {
      (void)r.state.set_indicator(Side::left);
      (void)r.state.set_indicator(std::nullopt);
    }
    fixture.show(c.left_shown, false);
    // The entries stay as they are and only the scope changes, so the lit lamp no longer counts as
    // the autopilot's.
    if (!c.same_scope) r.state.game_input.journal.scope = config::SessionScope{"eut2", 1, 99};
    fixture.tick(0, c.request);
    EXPECT_EQ(r.state.game_input.indicator_side, c.side);
    EXPECT_EQ(fixture.presses().size(), c.presses);
  }
}

// The request and the features are the same as in the signalling tests, so the status word alone
// is what blocks the signal.
TEST_F(GpsIndicatorsTest, StatusWordsWithoutSignalling) {
  for (const char* word : {"DRIVER", "LANE KEEP", "WAIT MATCH"}) {
    rig.state.gps.status = word;
    tick(0, "l");
    EXPECT_FALSE(rig.state.game_input.indicator_side) << word;
  }
}

// ---- the GPS indicators' decision on plain structs ----

// What the decision asks of the actuator, in order, as words.
std::vector<std::string> effect_words(const SectionActions& actions) {
  // Flattens the action list into words so that a case can compare contents and order in one go.
  // An effect of a kind not handled here adds no word, so the expected lists would not reveal it.
  std::vector<std::string> out;
  const auto side = [](Side s) { return std::string(s == Side::left ? "left" : "right"); };
  for (const StepAction& a : actions.actions) {
    if (const auto* p = std::get_if<PressRequest>(&a)) {
      out.push_back("press " + p->input);
      continue;
    }
    // Throws if the action is neither a press nor an effect, so a new kind of action fails the
    // test instead of being skipped.
    const StepEffect& e = std::get<StepEffect>(a);
    if (const auto* w = std::get_if<IndicatorSwitch>(&e)) out.push_back("switch " + (w->side ? side(*w->side) : "off"));
    if (const auto* d = std::get_if<IndicatorToDriver>(&e)) {
      out.push_back(std::string(d->flipped ? "flipped " : "cancelled ") + side(d->side));
    }
    if (const auto* u = std::get_if<ButtonUp>(&e)) out.push_back("up " + u->input);
  }
  return out;
}

// The section is called without an actuator, so the cases check what is asked for, not what was
// carried out. Only the left journal view is filled in; the right one keeps its defaults.
TEST(GpsIndicatorDecision, TheActionsFollowTheRequestTheGameAndTheJournal) {
  struct Case {
    const char* name;
    const char* request;
    std::optional<Side> own;  // the autopilot's side before the tick
    bool left_shown;
    bool right_shown;
    sections::IndicatorJournalView left;
    std::vector<std::string> actions;
    bool confirming;
  };
  // The three views differ from one another in the second and third values. With the third set, as
  // in seen, a dark lamp is read as the driver's cancellation; with the second set, as in
  // releasing, a lit lamp can be taken back with a switch alone.
  const sections::IndicatorJournalView owned{true, false, false, true};
  const sections::IndicatorJournalView seen{true, false, true, true};
  const sections::IndicatorJournalView releasing{true, true, false, true};
  const std::vector<Case> cases = {
      {"a new request", "l", std::nullopt, false, false, {}, {"switch left", "up lblinkerh", "press lblinker"}, true},
      {"shown: confirmed", "l", Side::left, true, false, owned, {}, false},
      {"the request ends", nullptr, Side::left, true, false, owned, {"switch off"}, false},
      {"the driver flips the lever", "l", Side::left, false, true, owned, {"flipped left"}, false},
      {"the driver cancels", "l", Side::left, false, false, seen, {"cancelled left"}, false},
      // The switch asks the journal to release the left side, which clears the way at once.
      {"own left, changing sides", "r", Side::left, true, false, owned, {"switch right", "up rblinkerh", "press rblinker"},
       true},
      {"the driver's left, request right", "r", std::nullopt, true, false, {}, {}, false},
      {"own left being released, left again", "l", std::nullopt, true, false, releasing, {"switch left"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shm::TelemetrySnapshot frame = testing::live_frame();
    set_flag(frame, "lblinker", c.left_shown);
    set_flag(frame, "rblinker", c.right_shown);
    sections::GpsIndicatorInputs in{frame};
    in.now = kT0;
    in.auto_blinkers = true;
    in.gps_status = "GPS STEER";
    // A null request has to leave the field unset, because a string must not be built from a null
    // pointer.
    if (c.request) in.request = c.request;
    in.indicator_side = c.own;
    in.left = c.left;
    GpsIndicatorMemory memory;
    const auto out = sections::gps_turn_indicators(in, memory);
    EXPECT_EQ(effect_words(out.actions), c.actions);
    EXPECT_EQ(out.memory_if_pressed.has_value(), c.confirming);
  }
}

// The side is already right but the lamp is dark, so the section asks for a confirming press on
// both calls.
TEST(GpsIndicatorDecision, AConfirmingPressCountsOnlyOnceItWentDown) {
  shm::TelemetrySnapshot frame = testing::live_frame();
  sections::GpsIndicatorInputs in{frame};
  in.now = kT0;
  in.auto_blinkers = true;
  in.gps_status = "GPS STEER";
  in.request = "r";
  in.indicator_side = Side::right;
  GpsIndicatorMemory memory;
  auto out = sections::gps_turn_indicators(in, memory);
  // This report names the press as refused, so settling must leave the memory alone. With the
  // count at 0 and the retry time at 0.0, the second decision at the same time asks again.
  sections::settle_gps_turn_indicators(out, ActuationReport{{"rblinker"}}, memory);
  EXPECT_EQ(memory.signal_count, 0u);
  EXPECT_EQ(memory.signal_retry_at, 0.0);  // asked again on the next tick
  out = sections::gps_turn_indicators(in, memory);
  // An empty report means that nothing was refused. Now the press is counted and the next one is
  // held back until 0.85 s after this tick.
  sections::settle_gps_turn_indicators(out, ActuationReport{}, memory);
  EXPECT_EQ(memory.signal_count, 1u);
  EXPECT_EQ(memory.signal_retry_at, kT0 + 0.85);
}

}  // namespace
}  // namespace drovara::drive::test
