/*
 * Checks when the low beam, high beam and hazard rules press their keys. A test fills in the
 * frame, settings and feature switches, and run() passes them through the rules and lets the rig's
 * actuator apply the outcome at a given time. The presses and events the rig collected are then
 * compared. Rule memory and actuator live as long as the fixture, so a later run sees what an
 * earlier one left. A press does not change the frame: a test that wants the game to have reacted
 * sets the light flag itself.
 */
#include "drive/lights_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "law_rig.hpp"

namespace drovara::drive::test {
namespace {

using Strings = std::vector<std::string>;
// Minutes since midnight, the unit of the game clock: 06:30 is 6 * 60 + 30 = 390.
constexpr std::uint32_t hm(std::uint32_t h, std::uint32_t m) { return h * 60 + m; }

class LightsTest : public ::testing::Test {
 protected:
  // Everything starts off and a test enables the one feature it is about, so a press cannot come
  // from another rule.
  LightsTest() {
    features.auto_lights = false;
    features.auto_high_beam = false;
    features.auto_hazards = false;
  }
  void run(double at) {
    TickInputs in = rig.inputs(at, features);
    in.own_brake_max = own_brake;
    // hazards_by_autopilot is read before apply() can change it, so the rules see who owned the
    // hazards after the previous run.
    const LightsInputs lights{in, paused_until, rig.actuator.hazards_by_autopilot};
    rig.actuator.apply(at, sections::lights_hazards(lights, memory, rig.settings));
  }

  LawRig rig;
  LightsMemory memory;
  double own_brake = 0;     // the largest recent brake command
  double paused_until = 0;  // a manual light action paused the automatic lights
  config::Features features;
};

// Day includes 06:30 (390) and ends before 19:30 (1170). The game clock runs on past midnight, so
// whole days must drop out: 1440 + 390 counts as 06:30, and 3 * 1440 + 120 as 02:00.
TEST(NightByGameClock, BeforeHalfPastSixAndFromHalfPastSeven) {
  const struct {
    std::uint32_t minutes;
    bool night;
  } cases[] = {{0, true},         {hm(6, 29), true},  {hm(6, 30), false},          {hm(12, 0), false},
               {hm(19, 29), false}, {hm(19, 30), true}, {hm(23, 59), true}, {1440 + hm(6, 30), false},
               {3 * 1440 + hm(2, 0), true}};
  for (const auto& c : cases) EXPECT_EQ(lights::is_night(c.minutes), c.night) << c.minutes;
}

struct LowBeamCase {
  const char* name;
  bool always_on, low_on;
  std::uint32_t time;
  bool paused;
  bool press;
};

class LowBeam : public LightsTest, public ::testing::WithParamInterface<LowBeamCase> {};

TEST_P(LowBeam, FollowsTheClockOrStaysOn) {
  const LowBeamCase& c = GetParam();
  features.auto_lights = true;
  rig.settings.lights_always_on = c.always_on;
  // The run is at 1000, so a pause until 1100 is still in force.
  if (c.paused) paused_until = 1100;
  set_flag(rig.frame, "light_low_beam", c.low_on);
  rig.frame.game_time_min = c.time;
  run(1000);
  EXPECT_EQ(rig.presses(), c.press ? Strings{"light"} : Strings{});
}

// With always_on the clock does not matter: a dark low beam is switched on even at noon. Otherwise
// the lamp follows the clock, and the same "light" key serves both directions, off at 06:30 and on
// at 19:30. A minute before either change nothing is pressed.
INSTANTIATE_TEST_SUITE_P(Cases, LowBeam,
                         ::testing::Values(LowBeamCase{"always_on_switches_on_by_day", true, false, hm(12, 0), false, true},
                                           LowBeamCase{"always_on_and_on_by_day", true, true, hm(12, 0), false, false},
                                           LowBeamCase{"always_on_and_on_at_night", true, true, hm(23, 0), false, false},
                                           LowBeamCase{"on_at_06_29_stays", false, true, hm(6, 29), false, false},
                                           LowBeamCase{"on_at_06_30_goes_off", false, true, hm(6, 30), false, true},
                                           LowBeamCase{"off_at_19_30_comes_on", false, false, hm(19, 30), false, true},
                                           LowBeamCase{"off_at_19_29_stays", false, false, hm(19, 29), false, false},
                                           LowBeamCase{"manual_pause_waits", true, false, hm(12, 0), true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LightsTest, TheLightSwitchIsSteppedAgainEveryOneAndAHalfSeconds) {
  features.auto_lights = true;
  rig.settings.lights_always_on = false;
  // The flag stays on throughout, as if the game never reacted, so the rule keeps wanting the lamp
  // off.
  set_flag(rig.frame, "light_low_beam", true);
  rig.frame.game_time_min = hm(6, 30);
  // Presses fall at 1000, 1001.5 and 1003. The runs at 1001 (1.0 s after a press) and 1002 (0.5 s
  // after one) come too early.
  for (double t : {1000.0, 1001.0, 1001.5, 1002.0, 1003.0}) {
    rig.release_held();
    run(t);
  }
  EXPECT_EQ(rig.presses(), (Strings{"light", "light", "light"}));
}

struct HighBeamCase {
  const char* name;
  bool high_on, low_on;
  std::uint32_t time;
  float speed;
  bool press;
};

class HighBeam : public LightsTest, public ::testing::WithParamInterface<HighBeamCase> {};

TEST_P(HighBeam, OnAtNightWhileMovingOffByDay) {
  const HighBeamCase& c = GetParam();
  features.auto_high_beam = true;
  set_flag(rig.frame, "light_high_beam", c.high_on);
  set_flag(rig.frame, "light_low_beam", c.low_on);
  rig.frame.game_time_min = c.time;
  rig.frame.speed_ms = c.speed;
  run(1000);
  EXPECT_EQ(rig.presses(), c.press ? Strings{"hblight"} : Strings{});
  // Switching the high beam on is announced; switching it off by day presses the key without an
  // event.
  const bool switched_on = c.press && !c.high_on;
  EXPECT_EQ(rig.events(), switched_on ? Strings{"night - high beam (aux lights to full)"} : Strings{});
}

// The truck must go faster than 5 km/h, which is 1.3888889 m/s: 1.4 m/s (5.04 km/h) is enough,
// exactly 5 is not. Speed counts by magnitude, so -3 m/s qualifies. Without low beam the high beam
// stays off.
INSTANTIATE_TEST_SUITE_P(Cases, HighBeam,
                         ::testing::Values(HighBeamCase{"on_by_day_goes_off", true, true, hm(12, 0), 20, true},
                                           HighBeamCase{"on_at_night_stays", true, true, hm(23, 0), 20, false},
                                           HighBeamCase{"night_and_moving_comes_on", false, true, hm(23, 0), 1.4f, true},
                                           HighBeamCase{"night_at_5_kmh_not", false, true, hm(23, 0), 1.3888889f, false},
                                           HighBeamCase{"reversing_counts_by_speed", false, true, hm(23, 0), -3, true},
                                           HighBeamCase{"without_low_beam_never", false, false, hm(23, 0), 20, false},
                                           HighBeamCase{"off_by_day_stays", false, true, hm(12, 0), 20, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HazardCase {
  const char* name;
  float speed, input_brake;
  double own_brake;
  bool hazards_on;
  bool press;
};

class HardBraking : public LightsTest, public ::testing::WithParamInterface<HazardCase> {};

TEST_P(HardBraking, SwitchesTheHazardsOn) {
  const HazardCase& c = GetParam();
  features.auto_hazards = true;
  own_brake = c.own_brake;
  rig.frame.speed_ms = c.speed;
  rig.frame.input_brake = c.input_brake;
  set_flag(rig.frame, "hazard_warning", c.hazards_on);
  run(1000);
  EXPECT_EQ(rig.presses(), c.press ? Strings{"flasher4way"} : Strings{});
  // Ownership goes with the press: hazards that were already on stay the driver's and are not
  // claimed.
  EXPECT_EQ(rig.actuator.hazards_by_autopilot, c.press);
  EXPECT_EQ(rig.actuator.owned.contains("hazards"), c.press);
  EXPECT_EQ(rig.events(), c.press ? Strings{"emergency braking - hazards ON"} : Strings{});
}

// The autopilot's own command is taken off the reported brake: 0.95 - 0 triggers, 0.95 - 0.1 =
// 0.85 does not. Speed must exceed 3 m/s in either direction, so -4 counts and 3.0 does not.
INSTANTIATE_TEST_SUITE_P(Cases, HardBraking,
                         ::testing::Values(HazardCase{"hard_on_top_of_nothing", 10, 0.95f, 0, false, true},
                                           HazardCase{"our_own_brake_counts_against_it", 10, 0.95f, 0.1, false, false},
                                           HazardCase{"at_3_ms_exactly_not", 3.0f, 1.0f, 0, false, false},
                                           HazardCase{"reversing_fast_counts", -4, 1.0f, 0, false, true},
                                           HazardCase{"drivers_hazards_already_on", 10, 1.0f, 0, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LightsTest, HazardsGoOffTheSetDurationAfterTheLastHardBraking) {
  features.auto_hazards = true;
  rig.frame.speed_ms = 10;
  rig.frame.input_brake = 1.0f;
  run(1000);
  // Plays the game's answer to the first press; the later switch-off needs hazards that are
  // reported as on.
  set_flag(rig.frame, "hazard_warning", true);
  rig.release_held();
  // The hold lasts 5 s from the last hard braking: 1002 + 5 = 1007, so 1006.9 is still on. Counted
  // from 1000 it would have ended at 1005.
  run(1002);  // still braking hard: the hold is renewed
  rig.frame.input_brake = 0.0f;
  run(1006.9);
  EXPECT_TRUE(rig.actuator.hazards_by_autopilot);
  run(1007);
  EXPECT_FALSE(rig.actuator.hazards_by_autopilot);
  EXPECT_EQ(rig.presses(), (Strings{"flasher4way", "flasher4way"}));
  EXPECT_EQ(rig.events(), (Strings{"emergency braking - hazards ON", "hazards off"}));
  EXPECT_TRUE(rig.actuator.pending.contains("hazards"));
}

TEST_F(LightsTest, HazardsTheDriverSwitchedOffAreLeftAlone) {
  features.auto_hazards = true;
  rig.frame.speed_ms = 10;
  rig.frame.input_brake = 1.0f;
  run(1000);
  rig.release_held();
  rig.frame.input_brake = 0.0f;
  // The 5 s hold is long over, but the key is a toggle: pressing it now would light hazards that
  // are already off.
  run(1010);  // the flag still shows them off
  EXPECT_EQ(rig.presses(), Strings{"flasher4way"});
  EXPECT_TRUE(rig.actuator.hazards_by_autopilot);
}

}  // namespace
}  // namespace drovara::drive::test
