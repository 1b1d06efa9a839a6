// Timed presses of the game's inputs, the indicator switch and a driver's press taking the
// matching automation over.

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "config/store.hpp"
#include "controller_fixture.hpp"
#include "drive/step_actuator.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;

// Drives LocalAutopilot through the fixture's link, with ticks and press times given by hand.
// Setup runs one tick at kT0, so tests start with an adopted session and place their presses
// relative to kT0.
class GameInputTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    ap = std::make_unique<LocalAutopilot>(make());
    ap->with_state([](AutopilotState& s) { s.features.speed_control = false; });
    next_tick(kT0);  // adopts the session and game
  }
  // A tick on a new frame: it sends the button ups that are due.
  void next_tick(double t) { ASSERT_TRUE(tick(*ap, dt::live_frame(++frame_no), t)); }
  // Has three outcomes: true for a press that was sent, false for one refused by a hold, an
  // interval or a missing capability, and an error when the link could not write the button.
  util::Result<bool> press(double now, const char* name, double hold, double interval) {
    return ap->with_state([&](AutopilotState& s) { return s.press_timed(now, name, hold, interval); });
  }
  // Copies the lines out, because the journal may only be looked at inside with_state.
  std::vector<std::string> recent() {
    return ap->with_state([](AutopilotState& s) {
      return std::vector<std::string>(s.game_input.journal.recent.begin(), s.game_input.journal.recent.end());
    });
  }

  std::unique_ptr<LocalAutopilot> ap;
  // Incremented before each use, so that every tick gets a frame number it has not seen.
  std::uint32_t frame_no = 0;
};

struct PressTiming {
  const char* input;
  double hold_s;
  // Counted from the start of the last press, not from its release; 0 leaves the hold as the only
  // limit.
  double min_interval_s;
};

class PressTimingTable : public GameInputTest, public ::testing::WithParamInterface<PressTiming> {};

// A press, the same input again while it is held and again before its interval, then once more
// when both have passed.
TEST_P(PressTimingTable, HeldAndTooSoonPressesAreRefused) {
  const auto& c = GetParam();
  // The longer of the two limits decides: 1.2 s for "cruiectrl" (hold 0.15), but the 0.5 s hold
  // for "motorbrake", whose interval is 0. The extra microsecond keeps rounding from landing just
  // short of the limit.
  const double allowed_at = kT0 + std::max(c.hold_s, c.min_interval_s) + 1e-6;
  const double t = kT0 + 0.01;

  ASSERT_THAT(press(t, c.input, c.hold_s, c.min_interval_s), ::testing::Optional(true));
  EXPECT_EQ(link->button_downs(c.input), 1);
  // held_inputs stores the time at which the button is due to go up, not the time it was pressed.
  EXPECT_DOUBLE_EQ(ap->with_state([&](AutopilotState& s) { return s.game_input.held_inputs.at(c.input); }), t + c.hold_s);

  // Still held, even where no interval applies.
  EXPECT_THAT(press(t + c.hold_s - 0.01, c.input, c.hold_s, 0.0), ::testing::Optional(false));
  // The button goes up only when a tick finds the hold over. Without this tick the input would
  // still be held and the later presses would test the hold instead of the interval.
  next_tick(t + c.hold_s);
  EXPECT_EQ(link->button_ups(c.input), 1);
  // Skipped for "motorbrake", which has no time between the end of its hold and the end of its
  // interval.
  if (c.min_interval_s > c.hold_s) {
    EXPECT_THAT(press(t + c.min_interval_s - 0.01, c.input, c.hold_s, c.min_interval_s), ::testing::Optional(false));
  }
  // Since t is kT0 + 0.01, this is just past t plus the longer limit. The refused attempts in
  // between must not have pushed the interval back.
  EXPECT_THAT(press(allowed_at + 0.01, c.input, c.hold_s, c.min_interval_s), ::testing::Optional(true));
  EXPECT_EQ(link->button_downs(c.input), 2);
}

// The input name becomes the test's suffix, so each input can appear only once in the table and
// must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Inputs, PressTimingTable,
                         ::testing::Values(PressTiming{"cruiectrl", 0.15, 1.2}, PressTiming{"cruiectrlinc", 0.15, 0.5},
                                           PressTiming{"lblinker", 0.15, 1.0}, PressTiming{"light", 0.15, 1.5},
                                           PressTiming{"ignitionstrt", 0.6, 2.5},
                                           PressTiming{"parkingbrake", 0.15, 2.0},
                                           PressTiming{"motorbrake", 0.5, 0.0}),
                         [](const auto& info) { return std::string(info.param.input); });

TEST_F(GameInputTest, CruiseTapsOneSecondApartAreRefusedThenAllowedAfterTheInterval) {
  EXPECT_THAT(press(kT0, "cruiectrl", 0.15, 1.2), ::testing::Optional(true));
  // Ends the 0.15 s hold, so the refusal at 1.0 s can only come from the 1.2 s interval.
  next_tick(kT0 + 0.2);
  EXPECT_THAT(press(kT0 + 1.0, "cruiectrl", 0.15, 1.2), ::testing::Optional(false));
  EXPECT_THAT(press(kT0 + 1.21, "cruiectrl", 0.15, 1.2), ::testing::Optional(true));
}

TEST_F(GameInputTest, EngageStartsTheDriveWithEmptyPressBooks) {
  EXPECT_THAT(press(kT0, "parkingbrake", 0.15, 2.0), ::testing::Optional(true));
  ASSERT_TRUE(ap->engage());
  // Only 0.3 s after a press with a 2 s interval, this would be refused if engaging kept the times
  // booked before it.
  EXPECT_THAT(press(kT0 + 0.3, "parkingbrake", 0.15, 2.0), ::testing::Optional(true));
  ap->stop();
}

TEST_F(GameInputTest, EngageLiftsAPressMadeWhileTheDriverDrove) {
  // The red-light hold's set press, as the actuator makes it.
  EXPECT_THAT(press(kT0 + 0.01, "parkingbrake", 0.5, 0.6), ::testing::Optional(true));
  ASSERT_TRUE(ap->engage());
  // The hold would have run until kT0 + 0.51. Engaging empties the press books, so it has to send
  // the button up itself; otherwise nothing would remember that the brake input is down.
  EXPECT_EQ(link->button_ups("parkingbrake"), 1);
  ap->stop();
}

// The red-light hold's press of "parkingbrake" through the actuator: no journal line, at most
// once per 0.6 s, and a link error is no press.
TEST_F(GameInputTest, ParkingBrakeTapOfTheHold) {
  SectionActions set;
  set.press("parkingbrake", 0.5, 0.6);
  SectionActions release;
  release.press("parkingbrake", 0.35, 0.6);
  ap->with_state([&](AutopilotState& s) {
    // Compared after the press to show that the brake tap adds no line for the driver.
    const std::size_t messages = s.game_input.journal.recent.size();
    EXPECT_TRUE(actuate(s, kT0, set).refused.empty());
    EXPECT_EQ(s.game_input.journal.recent.size(), messages);
    // Takes the input out of the held ones without a tick, so the refusal at 0.59 s rests on the
    // 0.6 s interval alone. That the hold lengths of the two presses differ makes no difference:
    // set and release share one interval.
    s.game_input.held_inputs.erase("parkingbrake");
    EXPECT_EQ(actuate(s, kT0 + 0.59, release).refused.size(), 1u) << "within 0.6 s";
    EXPECT_TRUE(actuate(s, kT0 + 0.61, release).refused.empty());
  });
  link->fail_button("parkingbrake");
  ap->with_state([&](AutopilotState& s) {
    // With no hold left and 2.0 s being well past the last press at 0.61 s, only the failing link
    // can refuse this one.
    s.game_input.held_inputs.clear();
    EXPECT_EQ(actuate(s, kT0 + 2.0, release).refused.size(), 1u) << "a link error is no press";
  });
}

TEST_F(GameInputTest, NoPressWithoutTheButtonsCapability) {
  auto frame = dt::live_frame(++frame_no);
  // The press itself looks at no frame here, so a tick has to deliver the one without the
  // capability first.
  frame.capabilities &= ~shm::kCapInputButtons;
  ASSERT_TRUE(tick(*ap, frame, kT0 + 0.05));
  EXPECT_THAT(press(kT0 + 0.1, "cruiectrl", 0.15, 1.2), ::testing::Optional(false));
  EXPECT_TRUE(link->buttons_written().empty());
}

TEST_F(GameInputTest, LinkErrorIsReturnedAndNothingIsBooked) {
  link->fail_button("flasher4way");
  const auto failed = press(kT0, "flasher4way", 0.15, 1.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "button write failed");
  link->fail_button("flasher4way", false);
  // Comes 0.01 s after the failure and inside the 1 s interval, so it passes only if the failed
  // write booked neither a hold nor a press time.
  EXPECT_THAT(press(kT0 + 0.01, "flasher4way", 0.15, 1.0), ::testing::Optional(true));
}

TEST_F(GameInputTest, KeptChangesAreNamedInTheJournalWhenPressed) {
  // Inputs whose effect stays when the autopilot is switched off, with the text the driver reads
  // for each.
  const std::vector<std::pair<const char*, const char*>> kept = {
      {"light", "Lights changed (kept on OFF)"},
      {"hblight", "High beams changed (kept on OFF)"},
      {"ignitionon", "Engine power switched on (kept on OFF)"},
      {"ignitionstrt", "Engine start requested"},
  };
  for (const auto& [input, text] : kept) {
    EXPECT_EQ(autopilot::kept_change_text(input), text);
    // All four are pressed at the same moment, which works because holds and intervals are kept
    // per input.
    ASSERT_THAT(press(kT0, input, 0.15, 1.0), ::testing::Optional(true));
    EXPECT_EQ(recent().back(), text);
    EXPECT_TRUE(log_has(*ap, text));
  }
  // Near misses such as "lights" and "lighton" show that the whole name has to match, not its
  // beginning.
  for (const char* other : {"cruiectrl", "lights", "lighton", ""}) EXPECT_FALSE(autopilot::kept_change_text(other));
  // A refused press names nothing.
  const std::size_t before = recent().size();
  // Only 0.05 s after the press in the loop, so "light" is still held.
  EXPECT_THAT(press(kT0 + 0.05, "light", 0.15, 1.5), ::testing::Optional(false));
  EXPECT_EQ(recent().size(), before);
}

TEST_F(GameInputTest, IndicatorSwitchJournalsTheSideAndDelaysTheOldSidesCleanUp) {
  auto set = [&](std::optional<Side> side) {
    // A failed ASSERT leaves only this lambda; the test itself runs on.
    ap->with_state([&](AutopilotState& s) { ASSERT_TRUE(s.set_indicator(side)); });
  };
  set(Side::left);
  // Leaves "lblinker" held, so that the later switch to the right has a press to lift.
  ASSERT_THAT(press(kT0 + 0.01, "lblinker", 0.15, 1.0), ::testing::Optional(true));
  const auto after_first = link->buttons_written();
  set(Side::left);
  // Choosing the side that is already set must not write a single button.
  EXPECT_EQ(link->buttons_written(), after_first);

  set(Side::right);
  ap->with_state([&](AutopilotState& s) {
    EXPECT_EQ(s.game_input.indicator_side, Side::right);
    EXPECT_FALSE(s.game_input.held_inputs.contains("lblinker"));
    // The old side is not cleaned up at once but queued for 0.35 s after the tick.
    EXPECT_DOUBLE_EQ(s.game_input.journal.pending.at("left_indicator").next_attempt_at, s.tick_state.tick_time + 0.35);
    EXPECT_TRUE(s.game_input.journal.owned.contains("right_indicator"));
    // The baseline is what the driver had before the autopilot took the input, here an indicator
    // that was off.
    EXPECT_EQ(s.game_input.journal.owned.at("right_indicator").baseline, config::ControlValue{false});
  });
  const auto written = link->buttons_written();
  // Drops the writes made up to the first selection, leaving just those caused by the change of
  // side.
  const std::vector<std::pair<std::string, bool>> switch_over(written.begin() + static_cast<long>(after_first.size()),
                                                              written.end());
  // The order counts: first the held press is lifted, then the left and right hold inputs. All
  // three are button ups, so the switch presses nothing by itself.
  EXPECT_EQ(switch_over, (std::vector<std::pair<std::string, bool>>{
                             {"lblinker", false}, {"lblinkerh", false}, {"rblinkerh", false}}));

  set(std::nullopt);
  ap->with_state([&](AutopilotState& s) {
    EXPECT_FALSE(s.game_input.indicator_side);
    // Switching off altogether queues the clean-up after 0.25 s, sooner than the 0.35 s of a
    // change of side.
    EXPECT_DOUBLE_EQ(s.game_input.journal.pending.at("right_indicator").next_attempt_at, s.tick_state.tick_time + 0.25);
  });
}

TEST_F(GameInputTest, BlinkerReleaseLetsGoOfBothSides) {
  ap->with_state([&](AutopilotState& s) {
    ASSERT_TRUE(s.set_indicator(Side::left));
    // Gives the release a held button to lift besides the selected side.
    ASSERT_TRUE(s.press_timed(kT0 + 0.01, "lblinker", 0.15, 1.0));
    s.step.signal_side = Side::left;
    s.step.gps_indicators.other_signal_side = Side::right;
    s.step.gps_indicators.signal_count = 3;
    s.gps.left_blinker_mark = true;
    s.release_blinkers();
    EXPECT_TRUE(s.game_input.held_inputs.empty());
    // The three sides are set to different values above, so each has to be cleared on its own; a
    // single one left over fails the check.
    EXPECT_FALSE(s.game_input.indicator_side || s.step.signal_side || s.step.gps_indicators.other_signal_side);
    EXPECT_EQ(s.step.gps_indicators.signal_count, 0u);
    EXPECT_FALSE(s.gps.left_blinker_mark);
    // A lower bound only: the clean-up may come later, but not within 0.2 s of the tick.
    EXPECT_GE(s.game_input.journal.pending.at("left_indicator").next_attempt_at, s.tick_state.tick_time + 0.2);
  });
  EXPECT_EQ(link->button_ups("lblinker"), 1);
  EXPECT_GE(link->button_ups("lblinkerh"), 1);
  EXPECT_GE(link->button_ups("rblinkerh"), 1);
}

// ---- a driver's press -------------------------------------------------------------------

struct UserPressCase {
  // The input the driver is taken to have pressed. It also names the row's test, so it must be
  // unique in the table.
  const char* input;
  // Puts the automation into the state the press interrupts. It runs inside with_state just before
  // the press, as check does just after it.
  std::function<void(AutopilotState&)> arrange;
  std::function<void(AutopilotState&)> check;
  std::vector<std::string> events;  // lines the press must leave in the event log
};

class UserPressTable : public GameInputTest, public ::testing::WithParamInterface<UserPressCase> {};

// Arrange, press and check share one with_state call, so they work on the same state with no tick
// of the test between them. The log is read only after that call has ended.
TEST_P(UserPressTable, DriverTakesTheAutomationOver) {
  const auto& c = GetParam();
  ap->with_state([&](AutopilotState& s) {
    c.arrange(s);
    s.on_user_press(c.input, kT0 + 0.5);
    c.check(s);
  });
  for (const auto& line : c.events) EXPECT_TRUE(log_has(*ap, line)) << line;
}

// Books a change as if the autopilot had made it, without pressing anything, so that on_user_press
// finds something to take over.
void own(AutopilotState& s, const char* id, config::ControlValue baseline, config::ControlValue target) {
  config::interventions::record_applied(s.game_input.journal, id, baseline, target);
}

const config::ControlValue kOff{false};
const config::ControlValue kOn{true};

INSTANTIATE_TEST_SUITE_P(
    Rows, UserPressTable,
    ::testing::Values(
        UserPressCase{"retarderup",
                      [](AutopilotState& s) {
                        // The retarder is booked as a step number, moved from 0 to 2, unlike the
                        // on/off controls in the other rows.
                        own(s, "retarder", config::ControlValue{0u}, config::ControlValue{2u});
                        s.game_input.retarder_owned = true;
                      },
                      [](AutopilotState& s) {
                        EXPECT_FALSE(s.game_input.journal.owned.contains("retarder"));
                        EXPECT_FALSE(s.game_input.retarder_owned);
                        // Besides giving up ownership, the press keeps the automatic retarder
                        // paused for 0.7 s after the tick time.
                        EXPECT_DOUBLE_EQ(s.game_input.retarder_pause_until, s.tick_state.tick_time + 0.7);
                      },
                      {"Retarder: manual control takes priority"}},
        UserPressCase{"engbraketog",
                      [](AutopilotState& s) {
                        own(s, "engine_brake", kOff, kOn);
                        s.features.auto_engine_brake = true;
                        // The automation holds "motorbrake" while the driver presses
                        // "engbraketog". The two inputs act on the same brake, so the held one
                        // must be let go as well.
                        ASSERT_TRUE(s.press_timed(kT0, "motorbrake", 0.5, 0.0));
                      },
                      [](AutopilotState& s) {
                        EXPECT_FALSE(s.game_input.held_inputs.contains("motorbrake"));
                        EXPECT_FALSE(s.features.auto_engine_brake);
                        EXPECT_FALSE(s.game_input.journal.owned.contains("engine_brake"));
                      },
                      {"Engine brake: manual control takes priority",
                       "auto_engine_brake OFF \u2014 manual control; re-enable explicitly to resume"}},
        UserPressCase{"cruiectrlinc", [](AutopilotState& s) { own(s, "cruise", kOff, kOn); },
                      [](AutopilotState& s) { EXPECT_TRUE(s.game_input.journal.manual.contains("cruise")); },
                      {"Cruise control: manual control takes priority"}},
        UserPressCase{"parkingbrake", [](AutopilotState& s) { own(s, "parking_brake", kOff, kOn); },
                      [](AutopilotState& s) { EXPECT_FALSE(s.game_input.journal.owned.contains("parking_brake")); },
                      {"Parking brake: manual control takes priority"}},
        UserPressCase{"lblinkerh",
                      [](AutopilotState& s) {
                        s.features.auto_blinkers = true;
                        // Goes through the real switch instead of own(), which also selects the
                        // side that the press must clear.
                        ASSERT_TRUE(s.set_indicator(Side::left));
                        s.step.signal_side = Side::left;
                      },
                      [](AutopilotState& s) {
                        EXPECT_FALSE(s.game_input.indicator_side || s.step.signal_side);
                        EXPECT_FALSE(s.features.auto_blinkers);
                        EXPECT_FALSE(s.game_input.journal.owned.contains("left_indicator"));
                        // A clean-up left in the queue would later act on an indicator that now
                        // belongs to the driver.
                        EXPECT_FALSE(s.game_input.journal.pending.contains("left_indicator"));
                      },
                      {"Left indicator: manual control takes priority",
                       "auto_blinkers OFF \u2014 manual control; re-enable explicitly to resume"}},
        UserPressCase{"rblinker",
                      [](AutopilotState& s) {
                        own(s, "right_indicator", kOff, kOn);
                        s.step.signal_side = Side::right;
                      },
                      [](AutopilotState& s) {
                        EXPECT_FALSE(s.features.auto_blinkers);
                        EXPECT_FALSE(s.step.signal_side);
                        // The journal remembers the control as manual, not merely as no longer
                        // owned.
                        EXPECT_TRUE(s.game_input.journal.manual.contains("right_indicator"));
                      },
                      {"Right indicator: manual control takes priority"}},
        UserPressCase{"flasher4way",
                      [](AutopilotState& s) {
                        own(s, "hazards", kOff, kOn);
                        s.step.hazards_by_autopilot = true;
                      },
                      [](AutopilotState& s) { EXPECT_FALSE(s.step.hazards_by_autopilot); },
                      {"Hazards: manual control takes priority"}},
        UserPressCase{"lightoff", [](AutopilotState& s) { s.features.auto_lights = true; },
                      [](AutopilotState& s) { EXPECT_DOUBLE_EQ(s.game_input.lights_paused_until, kT0 + 0.5 + 300.0); },
                      {"manual lights - auto lights paused 5 min"}},
        UserPressCase{"hblight",
                      [](AutopilotState& s) {
                        // With both light automations off there is nothing to pause, so the pause
                        // time stays at 0 and no message appears.
                        s.features.auto_lights = false;
                        s.features.auto_high_beam = false;
                      },
                      [](AutopilotState& s) { EXPECT_DOUBLE_EQ(s.game_input.lights_paused_until, 0.0); },
                      {}},
        UserPressCase{"horn", [](AutopilotState& s) { own(s, "hazards", kOff, kOn); },
                      [](AutopilotState& s) { EXPECT_TRUE(s.game_input.journal.owned.contains("hazards")); }, {}}),
    [](const auto& info) { return std::string(info.param.input); });

TEST_F(GameInputTest, SwitchOffIsSavedToTheConfiguration) {
  ap->with_state([](AutopilotState& s) {
    s.features.auto_blinkers = true;
    // Stores the feature as on first, so reading it as off at the end proves that the press led to
    // a second save.
    ASSERT_TRUE(config::save_config(s.features, s.settings, s.identification.game, s.identification.vehicle_profile));
    s.on_user_press("rblinkerh", kT0);
  });
  // The press only queues the save; without this call the file would still hold the old value.
  ap->shared()->serve_deferred_saves();  // as the loop does after the cycle
  // The configuration is stored per game, so the load needs the game that the first tick
  // identified.
  const auto game = ap->with_state([](AutopilotState& s) { return s.identification.game; });
  ASSERT_TRUE(game);
  EXPECT_FALSE(config::load_config(game, config::VehicleProfile::truck).features.auto_blinkers);
}

TEST_F(GameInputTest, FailedSaveIsAnEventAndTheSwitchOffStays) {
  // A plain file named like the folder makes the path below it impossible to create, so the save
  // is bound to fail.
  dt::write_file(dir.path() / "blocked", "a file where the folder should be");
  env.set("TARVOSSA_CONFIG", (dir.path() / "blocked" / "config.json").string());
  ap->with_state([](AutopilotState& s) {
    s.features.auto_engine_brake = true;
    s.on_user_press("motorbrake", kT0);
    // The feature goes off at once and does not wait for the save, whose failure comes to light
    // only afterwards.
    EXPECT_FALSE(s.features.auto_engine_brake);
  });
  ap->shared()->serve_deferred_saves();
  const auto lines = ap->log();
  // Looks only for the fixed beginning of the message, since the reason that follows depends on
  // the system.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("config save failed: ") != std::string::npos; }));
}

}  // namespace
}  // namespace drovara::drive::test
