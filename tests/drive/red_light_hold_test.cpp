// The red-light parking-brake hold through the tick: the light ahead and game memory reach the
// section, its presses go through the actuator with their hold times, and the tick holds the
// truck with the service brake when the section says so. The state machine itself is tested on
// plain structs in red_light_hold_section_test.cpp.

#include <gmock/gmock.h>

#include <algorithm>

#include "controller_fixture.hpp"
#include "fake_traffic.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;
constexpr double kNear = 8.5;  // near enough to hold; far enough that the independent step does not brake

struct Truck {
  float speed = 0.0f;
  bool parking_brake = false;
  std::int32_t gear = 0;
};

class RedLightHoldTest : public TrafficControllerTest {
 protected:
  void SetUp() override {
    TrafficControllerTest::SetUp();
    start(false, true);
    traffic->set_light("L1", "red", kNear);
  }

  // One tick on a new frame (or the same frame again); true when the tick held the truck with
  // the service brake.
  bool at(double t, Truck truck = Truck{}, bool new_frame = true) {
    if (new_frame) ++frame_no;
    auto f = dt::live_frame(frame_no, session);
    f.speed_ms = truck.speed;
    f.gear_displayed = truck.gear;
    if (truck.parking_brake) f.truck_flags |= 1u << *shm::truck_flag_bit("parking_brake");
    const std::size_t before = link->axes_written().size();
    EXPECT_TRUE(tick(*ap, f, t));
    const auto axes = link->axes_written();
    return std::any_of(axes.begin() + static_cast<long>(before), axes.end(),
                       [](const dt::FakeGameLink::Axes& a) { return a.brake == 0.4 && a.throttle == 0.0; });
  }
  int parking_presses() { return link->button_downs("parkingbrake"); }
  double parking_release_at() {
    return ap->with_state([](AutopilotState& s) { return s.game_input.held_inputs.at("parkingbrake"); });
  }
  int hold_state() {
    return ap->with_state([](AutopilotState& s) { return static_cast<int>(s.step.red_light_hold.state); });
  }
  // Standing at the red light until the hold has set the parking brake (state 3).
  void hold_with_brake_set() {
    ASSERT_TRUE(at(kT0));
    ASSERT_TRUE(at(kT0 + 0.7));
    ASSERT_EQ(hold_state(), 2);
    ASSERT_FALSE(at(kT0 + 0.75, {0.0f, true}));
    ASSERT_EQ(hold_state(), 3);
  }

  std::uint32_t frame_no = 0;
  std::uint64_t session = 0x5151;
};

TEST_F(RedLightHoldTest, ParkingBrakeIsPressedAfterStandingFor0_7Seconds) {
  EXPECT_TRUE(at(kT0));
  EXPECT_TRUE(at(kT0 + 0.69));
  EXPECT_EQ(parking_presses(), 0);
  EXPECT_TRUE(at(kT0 + 0.7));
  EXPECT_EQ(parking_presses(), 1);
  EXPECT_DOUBLE_EQ(parking_release_at(), kT0 + 0.7 + 0.5);
  EXPECT_EQ(hold_state(), 2);
}

TEST_F(RedLightHoldTest, GreenReleasesTheBrakeTheHoldSet) {
  hold_with_brake_set();
  EXPECT_FALSE(at(kT0 + 1.4, {0.0f, true})) << "the parking brake holds the truck";
  traffic->set_light("L1", "green", kNear);
  EXPECT_TRUE(at(kT0 + 1.5, {0.0f, true})) << "the service brake holds while the release shows";
  EXPECT_EQ(parking_presses(), 2);
  EXPECT_DOUBLE_EQ(parking_release_at(), kT0 + 1.5 + 0.35);
  EXPECT_EQ(hold_state(), 4);
  EXPECT_FALSE(at(kT0 + 1.9, {0.0f, false}));
  EXPECT_EQ(hold_state(), 6);
  EXPECT_EQ(parking_presses(), 2);
}

TEST_F(RedLightHoldTest, RememberedLightIsReadFromGameMemoryWhenNotAhead) {
  ASSERT_TRUE(at(kT0));
  traffic->light.reset();
  traffic->in_memory["L1"] = "green";
  at(kT0 + 0.2);
  EXPECT_GT(traffic->memory_reads, 0);
  EXPECT_EQ(hold_state(), 0);
}

TEST_F(RedLightHoldTest, NewGameSessionResetsTheHold) {
  hold_with_brake_set();
  session = 0x6262;  // the game restarted elsewhere: no light ahead, brake still set
  traffic->light.reset();
  at(kT0 + 0.8, {0.0f, true});  // the tick adopts the new session first
  at(kT0 + 0.85, {0.0f, true});
  EXPECT_EQ(hold_state(), 0);
  EXPECT_FALSE(ap->with_state([](AutopilotState& s) { return s.step.red_light_hold.light_id.has_value(); }));
}

TEST_F(RedLightHoldTest, SwitchingAFeatureOffDuringTheHoldReleasesTheBrake) {
  hold_with_brake_set();
  ap->with_state([](AutopilotState& s) { s.features.signal_handbrake = false; });
  at(kT0 + 1.4, {0.0f, true});
  EXPECT_EQ(parking_presses(), 2);
  EXPECT_DOUBLE_EQ(parking_release_at(), kT0 + 1.4 + 0.35);
  EXPECT_EQ(hold_state(), 4);
}

}  // namespace
}  // namespace drovara::drive::test
