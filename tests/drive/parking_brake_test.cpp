/*
 * Drives the securing of the parking brake after a GPS drive, which moves between waiting, pressed
 * and none. The fixture arms the state by hand, a test changes the frame or the state, calls the
 * function at a chosen time, and checks the phase, the button presses and the events. Phase and
 * deadline carry over from call to call, so in the scripted tests the order and times of the calls
 * matter. The table at the end makes a single call per condition.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drive/longitudinal_control.hpp"
#include "section_rig.hpp"

namespace drovara::drive::test {
namespace {

using Strings = std::vector<std::string>;

class ParkingAfterDrive : public ::testing::Test {
 protected:
  ParkingAfterDrive() {
    // The securing is tied to the frame's session id and ends 15 s after arming; a frame from
    // another session drops it.
    rig.state.engagement.parking_secure = ParkingBrakeSecuring{rig.frame.session_id, kArmedAt + 15.0, ParkingSecurePhase::waiting};
  }
  void call(double at) { longitudinal::end_gps_drive_on_parking_brake(rig.state, rig.frame, at); }
  ParkingSecurePhase phase() const { return rig.state.engagement.parking_secure.phase; }

  static constexpr double kArmedAt = 1000.0;
  SectionRig rig;
};

// At 1 m/s the securing waits without a press, and at 0.05 m/s it presses.
TEST_F(ParkingAfterDrive, PressesOnceStandingAndReportsTheConfirmation) {
  rig.frame.speed_ms = 1.0f;
  call(kArmedAt);
  EXPECT_TRUE(rig.presses().empty());
  rig.frame.speed_ms = 0.05f;
  call(kArmedAt + 3);
  EXPECT_EQ(rig.presses(), Strings{"parkingbrake"});
  EXPECT_EQ(phase(), ParkingSecurePhase::pressed);
  // The press replaces the 15 s window with one second for the confirmation: pressed at +3, given
  // up at +4.
  EXPECT_DOUBLE_EQ(rig.state.engagement.parking_secure.deadline, kArmedAt + 4);
  call(kArmedAt + 3.5);  // not confirmed yet: wait
  EXPECT_EQ(phase(), ParkingSecurePhase::pressed);
  set_flag(rig.frame, "parking_brake", true);
  call(kArmedAt + 3.6);
  EXPECT_EQ(phase(), ParkingSecurePhase::none);
  EXPECT_EQ(rig.events(), Strings{"GPS DRIVE ended - parking brake confirmed"});
}

// The second call has the truck standing with the pedal up, where a waiting phase would press. No
// press shows that the cancelled securing does not come back.
TEST_F(ParkingAfterDrive, ThrottleBeforeTheStopCancelsForGood) {
  rig.frame.speed_ms = 2.0f;
  rig.frame.input_throttle = 0.13f;
  call(kArmedAt + 1);
  EXPECT_EQ(phase(), ParkingSecurePhase::none);
  rig.frame.speed_ms = 0.0f;
  rig.frame.input_throttle = 0.0f;
  call(kArmedAt + 2);
  EXPECT_TRUE(rig.presses().empty());
}

// The deadline itself is already too late: pressed at +0, the call at exactly +1.0 ends the
// securing.
TEST_F(ParkingAfterDrive, AnUnconfirmedPressIsGivenUpSilently) {
  call(kArmedAt);
  ASSERT_EQ(phase(), ParkingSecurePhase::pressed);
  call(kArmedAt + 1.0);
  EXPECT_EQ(phase(), ParkingSecurePhase::none);
  EXPECT_TRUE(rig.events().empty());
}

// The press is checked apart from the phase because a refused press is still counted as sent while
// the phase stays waiting.
struct AfterDriveCase {
  const char* name;
  std::function<void(SectionRig&)> setup;
  double at;  // seconds after arming
  ParkingSecurePhase phase;
  bool button_sent;
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AfterDriveRules : public ParkingAfterDrive, public ::testing::WithParamInterface<AfterDriveCase> {};

// The setup runs after the fixture has armed the securing, so a changed session id no longer
// matches the stored one.
TEST_P(AfterDriveRules, LapsesWaitsOrPresses) {
  const AfterDriveCase& c = GetParam();
  c.setup(rig);
  call(kArmedAt + c.at);
  EXPECT_EQ(phase(), c.phase);
  EXPECT_EQ(rig.presses().size(), c.button_sent ? 1u : 0u);
}

// Conditions that end the securing leave none; those that only delay it leave waiting, so a later
// call can still press. The names become test name suffixes, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AfterDriveRules,
    ::testing::Values(
        AfterDriveCase{"presses_when_standing", [](SectionRig&) {}, 0, ParkingSecurePhase::pressed, true},
        AfterDriveCase{"window_over", [](SectionRig&) {}, 15, ParkingSecurePhase::none, false},
        AfterDriveCase{"engaged_again", [](SectionRig& r) { r.state.engagement.engaged = true; }, 1, ParkingSecurePhase::none,
                       false},
        AfterDriveCase{"input_detached", [](SectionRig& r) { r.frame.input_attached = 0; }, 1,
                       ParkingSecurePhase::none, false},
        AfterDriveCase{"other_session", [](SectionRig& r) { r.frame.session_id += 1; }, 1, ParkingSecurePhase::none,
                       false},
        AfterDriveCase{"no_speed_channel", [](SectionRig& r) { testing::mark_missing(r.frame, "speed_ms"); }, 1,
                       ParkingSecurePhase::none, false},
        AfterDriveCase{"no_parking_brake_flag",
                       [](SectionRig& r) { testing::mark_missing(r.frame, "parking_brake"); }, 1,
                       ParkingSecurePhase::none, false},
        AfterDriveCase{"no_throttle_channel",
                       [](SectionRig& r) { testing::mark_missing(r.frame, "input_throttle"); }, 1,
                       ParkingSecurePhase::none, false},
        AfterDriveCase{"already_set_ends_quietly", [](SectionRig& r) { set_flag(r.frame, "parking_brake", true); },
                       1, ParkingSecurePhase::none, false},
        AfterDriveCase{"paused_waits", [](SectionRig& r) { r.frame.paused = 1; }, 1, ParkingSecurePhase::waiting,
                       false},
        AfterDriveCase{"wheel_pass_through_waits", [](SectionRig& r) { r.state.g29_pass_through = true; }, 1,
                       ParkingSecurePhase::waiting, false},
        AfterDriveCase{"red_light_hold_waits", [](SectionRig& r) { r.state.step.red_light_hold.state = 2; }, 1,
                       ParkingSecurePhase::waiting, false},
        AfterDriveCase{"red_handbrake_waits", [](SectionRig& r) { r.state.step.red_light_hold.stop_pending = true; }, 1,
                       ParkingSecurePhase::waiting, false},
        AfterDriveCase{"no_buttons_waits", [](SectionRig& r) { r.state.tick_state.buttons_supported = false; }, 1,
                       ParkingSecurePhase::waiting, false},
        AfterDriveCase{"refused_press_retries_later", [](SectionRig& r) { r.link->fail_button("parkingbrake"); }, 1,
                       ParkingSecurePhase::waiting, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovara::drive::test
