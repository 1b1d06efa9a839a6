/*
 * Checks how one section's recorded requests are carried out on a controller state. A
 * SectionActions collects presses, announcements and effects, and act() hands it to actuate()
 * together with a time. The results show in three places: the presses the fake link was asked for,
 * the refused names in the report, and the state or event lines changed by effects. What hangs on
 * a press happens only if that press goes down, while what stands alone happens regardless. Time
 * is passed in by hand, so intervals are exact.
 */
#include "drive/step_actuator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "section_rig.hpp"

namespace drovara::drive::test {
namespace {

using Strings = std::vector<std::string>;

// One section's requests carried out on a controller state whose game link records the buttons.
class Actuator : public ::testing::Test {
 protected:
  ActuationReport act(double now, const SectionActions& actions) { return actuate(rig.state, now, actions); }

  SectionRig rig;
};

// The texts failing and held are tested by their first character, so an unused one must be "" and
// not null.
struct ActuatorCase {
  const char* name;
  bool buttons;
  const char* failing;  // an input whose press the link refuses, or empty
  const char* held;     // an input still held from an earlier press, or empty
  Strings written;  // button downs the link was asked for
  Strings refused;
  Strings events;
};

// A table row starts from its own fixture, so held inputs and link failures do not carry over to
// the next row.
class ActuatorTable : public Actuator, public ::testing::WithParamInterface<ActuatorCase> {};

// Three presses of two inputs with an event each, between two unconditional lines.
TEST_P(ActuatorTable, PressesInOrderAndReportsRefusals) {
  const ActuatorCase& c = GetParam();
  rig.state.tick_state.buttons_supported = c.buttons;
  if (*c.failing) rig.link->fail_button(c.failing);
  // The value is the time the input comes up, and 2000 lies well after the act at 1000.
  if (*c.held) rig.state.game_input.held_inputs[c.held] = 2000;
  SectionActions a;
  a.announce("before");
  a.press("light", 0.15, 1.5, {Announce{"light pressed"}});
  a.press("hblight", 0.15, 1.5, {Announce{"high beam pressed"}});
  a.press("light", 0.15, 1.5, {Announce{"light again"}});  // still held from the first press
  a.announce("after");
  const ActuationReport report = act(1000, a);
  EXPECT_EQ(rig.presses(), c.written);
  // One entry per refused press, not per input: with light held from before, both of its presses
  // are listed.
  EXPECT_EQ(report.refused, c.refused);
  EXPECT_EQ(rig.events(), c.events);
}

// A link error still counts as written, because the link was asked before it refused. An input
// that is already held, or a state without button support, is refused before the link is asked, so
// nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActuatorTable,
    ::testing::Values(
        ActuatorCase{"all_go_down_once", true, "", "", {"light", "hblight"}, {"light"},
                     {"before", "light pressed", "high beam pressed", "after"}},
        ActuatorCase{"no_buttons_presses_nothing", false, "", "", {}, {"light", "hblight", "light"}, {"before", "after"}},
        ActuatorCase{"a_link_error_is_a_refusal", true, "hblight", "", {"light", "hblight"}, {"hblight", "light"},
                     {"before", "light pressed", "after"}},
        ActuatorCase{"a_held_input_waits", true, "", "light", {"hblight"}, {"light", "light"},
                     {"before", "high beam pressed", "after"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The interval of 1.0 s counts from the press that went down at 1000: 1000.5 is too early, and
// 1001, exactly one interval later, is accepted.
TEST_F(Actuator, ARefusedPressGoesDownWhenAskedAgainLater) {
  SectionActions a;
  a.press("flasher4way", 0.15, 1.0, {Announce{"hazards"}});
  EXPECT_TRUE(act(1000, a).refused.empty());
  // With the input up again, only the interval is left as a reason to refuse.
  rig.release_held();
  EXPECT_EQ(act(1000.5, a).refused, Strings{"flasher4way"}) << "within its minimum interval";
  EXPECT_TRUE(act(1001, a).refused.empty());
  EXPECT_EQ(rig.presses(), (Strings{"flasher4way", "flasher4way"}));
  EXPECT_EQ(rig.events(), (Strings{"hazards", "hazards"}));
}

TEST_F(Actuator, JournalAndHazardEffectsFollowTheirPress) {
  SectionActions on;
  on.press("flasher4way", 0.15, 1.0,
           {HazardsByAutopilot{true}, JournalApplied{"hazards", config::ControlValue{false}, config::ControlValue{true}}});
  rig.state.tick_state.buttons_supported = false;
  act(1000, on);
  EXPECT_FALSE(rig.state.step.hazards_by_autopilot);
  EXPECT_FALSE(rig.state.game_input.journal.owned.contains("hazards"));
  rig.state.tick_state.buttons_supported = true;
  // Same time as the refused attempt: a refusal must not start the 1.0 s interval, or this press
  // would be refused too.
  act(1000, on);
  EXPECT_TRUE(rig.state.step.hazards_by_autopilot);
  EXPECT_TRUE(rig.state.game_input.journal.owned.contains("hazards"));

  // These effects belong to no press, so they apply without any button going down.
  SectionActions off;
  off.effect(HazardsByAutopilot{false});
  off.effect(JournalRelease{"hazards"});
  act(1001, off);
  EXPECT_FALSE(rig.state.step.hazards_by_autopilot);
  EXPECT_TRUE(rig.state.game_input.journal.pending.contains("hazards"));
}

TEST_F(Actuator, AReleaseMayAskTheCleanUpToWait) {
  SectionActions on;
  on.press("lblinker", 0.15, 1.0, {JournalApplied{"left_indicator", config::ControlValue{false}, config::ControlValue{true}}});
  act(1000, on);
  SectionActions off;
  // The second value sets the earliest clean-up attempt, here 0.1 s after the act at 1001.
  off.effect(JournalRelease{"left_indicator", 1001.1});
  act(1001, off);
  ASSERT_TRUE(rig.state.game_input.journal.pending.contains("left_indicator"));
  EXPECT_DOUBLE_EQ(rig.state.game_input.journal.pending.at("left_indicator").next_attempt_at, 1001.1);
}

}  // namespace
}  // namespace drovara::drive::test
