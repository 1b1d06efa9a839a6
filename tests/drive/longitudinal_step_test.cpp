// The longitudinal sections inside the whole control step: what reaches the game's axes and
// buttons over a few ticks.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "drive/control_step.hpp"
#include "section_rig.hpp"

namespace drovara::drive::test {
namespace {

using Strings = std::vector<std::string>;

// Drives the whole control step against a fake game link and checks the axes, button presses and
// events that come out. Each test starts engaged at noon in manual mode with a set speed of 72
// km/h (20 m/s) and the engine running, then changes just the inputs it is about. State and frame
// persist between ticks, so a tick builds on what the earlier ones left.
class LongitudinalStep : public ::testing::Test {
 protected:
  LongitudinalStep() : step(rig.clock) {
    rig.state.engagement.engaged = true;
    rig.state.settings.speed_mode = "manual";
    rig.state.settings.manual_speed_kmh = 72;
    set_flag(rig.frame, "engine_enabled", true);
    set_flag(rig.frame, "electric_enabled", true);
    set_flag(rig.frame, "light_low_beam", true);
    rig.frame.game_time_min = 12 * 60;
  }
  util::Status tick() {
    now += 0.05;
    rig.frame.frame += 1;
    return step.step(rig.state, rig.frame, now, engaged);
  }
  // Needs at least one earlier write; if the latest tick wrote no axes, this is still an older
  // tick's output.
  testing::FakeGameLink::Axes last_axes() const { return rig.link->axes_written().back(); }

  // Must stay declared before step, whose constructor takes rig.clock.
  SectionRig rig;
  AutopilotControlStep step;
  std::atomic<bool> engaged{true};
  double now = 1000;
};

TEST_F(LongitudinalStep, ThrottleTowardTheSetSpeedThenTheGamesCruiseControl) {
  // 10 m/s is 36 km/h, half the set speed, so nearly full throttle is expected.
  rig.frame.speed_ms = 10;
  ASSERT_TRUE(tick());
  EXPECT_GT(*last_axes().throttle, 0.9);
  EXPECT_EQ(*last_axes().brake, 0.0);
  EXPECT_EQ(rig.state.decisions.speed_source, "throttle");

  rig.frame.speed_ms = 19.9f;  // close to 72 km/h: the game's cruise control takes over
  ASSERT_TRUE(tick());
  EXPECT_EQ(rig.presses(), Strings{"cruiectrl"});
  EXPECT_EQ(rig.events(), Strings{"engaging cruise control @ 72 km/h"});

  // The test plays the game's answer to the press: the frame now reports cruise control active at
  // 19.9 m/s.
  rig.frame.cruise_control_ms = 19.9f;
  ASSERT_TRUE(tick());
  EXPECT_EQ(rig.state.decisions.speed_source, "cruise");
  EXPECT_EQ(*last_axes().throttle, 0.0);
  EXPECT_EQ(*last_axes().brake, 0.0);
}

TEST_F(LongitudinalStep, DriverThrottleOverrideSendsNoBrake) {
  // 36 km/h is 10 m/s, so 15 m/s is 5 m/s too fast.
  rig.state.settings.manual_speed_kmh = 36;
  rig.frame.speed_ms = 15;  // over the set speed: the law would brake
  rig.frame.input_throttle = 0.8f;
  ASSERT_TRUE(tick());
  EXPECT_EQ(*last_axes().brake, 0.0);
}

TEST_F(LongitudinalStep, AnEngineThatStopsEndsTheTickWithNeutralAxes) {
  // With this on, the step would crank the engine, as in the next test, and not wait in standby.
  rig.state.features.auto_engine = false;
  rig.frame.speed_ms = 10;
  // A driving tick first, so the neutral axes below must come from the tick that finds the engine
  // off.
  ASSERT_TRUE(tick());
  set_flag(rig.frame, "engine_enabled", false);
  ASSERT_TRUE(tick());
  const auto axes = last_axes();
  EXPECT_EQ(*axes.steer, 0.0);
  EXPECT_EQ(*axes.throttle, 0.0);
  EXPECT_EQ(*axes.brake, 0.0);
  EXPECT_EQ(rig.events().back(), "engine off - waiting in standby");
  // The tick that ends early still records its time.
  EXPECT_DOUBLE_EQ(*rig.state.step.prev_tick_at, now);
}

TEST_F(LongitudinalStep, AutoEngineCranksAndKeepsTheAxesNeutral) {
  set_flag(rig.frame, "engine_enabled", false);
  rig.frame.speed_ms = 0;
  ASSERT_TRUE(tick());
  EXPECT_EQ(rig.presses(), Strings{"ignitionstrt"});
  EXPECT_EQ(*last_axes().throttle, 0.0);
}

}  // namespace
}  // namespace drovara::drive::test
