// Switching the autopilot off while it GPS-drives or holds the speed on the game's cruise
// control: the axes go to zero, the game's cruise control is switched off again by the release
// clean-up, and the parking brake is secured once the truck stands.

#include <gmock/gmock.h>

#include <algorithm>

#include "controller_fixture.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;

struct HandoverCase {
  const char* name;
  bool gps_drive;
  const char* speed_source;
  float input_throttle;  // the autopilot's recent throttle commands peak at 0.3
  bool secures_parking_brake;
};

class DisengageHandover : public ControllerTest, public ::testing::WithParamInterface<HandoverCase> {};

TEST_P(DisengageHandover, ZeroesTheAxesAndHandsTheCruiseControlToTheCleanUp) {
  const auto& c = GetParam();
  auto ap = make();
  auto frame = dt::live_frame(1);
  frame.cruise_control_ms = 20.0f;
  frame.input_throttle = c.input_throttle;
  link->set_frame(frame);
  ASSERT_TRUE(tick(ap, frame, kT0));
  ASSERT_TRUE(ap.engage());
  ap.with_state([&](AutopilotState& s) {
    s.features.gps_drive = c.gps_drive;
    s.decisions.speed_source = c.speed_source;
    s.step.outputs.throttle_history = {0.1, 0.3, 0.2};
  });

  ASSERT_TRUE(ap.disengage());
  EXPECT_FALSE(ap.engaged());
  const auto axes = link->axes_written();
  ASSERT_FALSE(axes.empty());
  EXPECT_EQ(axes.back().steer, 0.0);
  EXPECT_EQ(axes.back().throttle, 0.0);
  EXPECT_EQ(axes.back().brake, 0.0);
  EXPECT_EQ(axes.back().clutch, 0.0);
  ap.with_state([&](AutopilotState& s) {
    ASSERT_TRUE(s.game_input.journal.owned.contains("cruise"));
    EXPECT_EQ(s.game_input.journal.owned.at("cruise").baseline, config::ControlValue{false});
    EXPECT_TRUE(s.game_input.journal.pending.contains("cruise"));
    EXPECT_EQ(s.engagement.parking_secure.phase == ParkingSecurePhase::waiting, c.secures_parking_brake);
    if (c.secures_parking_brake) {
      EXPECT_EQ(s.engagement.parking_secure.session_id, frame.session_id);
      EXPECT_DOUBLE_EQ(s.engagement.parking_secure.deadline, s.tick_state.tick_time + 15.0);
    }
  });

  // The clean-up taps the game's cruise control until the game shows it off.
  std::uint32_t n = 1;
  double t = kT0;
  for (int i = 0; i < 6; ++i) {
    frame.frame = ++n;
    ASSERT_TRUE(tick(ap, frame, t += 0.05));
  }
  const auto w = link->buttons_written();
  EXPECT_EQ(std::count(w.begin(), w.end(), std::make_pair(std::string("cruiectrl"), true)), 1);
  frame.cruise_control_ms = 0.0f;
  for (int i = 0; i < 6; ++i) {
    frame.frame = ++n;
    ASSERT_TRUE(tick(ap, frame, t += 0.05));
  }
  EXPECT_TRUE(log_has(ap, "Cruise control: game confirmed OFF"));
  EXPECT_EQ(ap.with_state([](AutopilotState& s) { return s.game_input.journal.cleanup_state; }), "complete");
}

INSTANTIATE_TEST_SUITE_P(Cases, DisengageHandover,
                         ::testing::Values(HandoverCase{"GpsDrive", true, "throttle", 0.4f, true},
                                           HandoverCase{"DriverPressesTheThrottle", true, "throttle", 0.46f, false},
                                           HandoverCase{"CruiseWithoutGps", false, "cruise", 0.0f, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovara::drive::test
