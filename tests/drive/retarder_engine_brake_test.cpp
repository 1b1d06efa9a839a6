// The engine brake with its blended service brake and the retarder steps, one section tick at a
// time on a scripted game link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/step_sections.hpp"
#include "section_tick.hpp"
#include "shm/journal_frame.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;

constexpr double kTargetMs = 20.0;

class EngineBrakeTest : public ::testing::Test {
 protected:
  EngineBrakeTest() {
    rig.state.features.auto_engine_brake = true;
    rig.state.features.auto_retarder = true;
    rig.frame.retarder_steps = 3;
    rig.frame.retarder_level = 0;
  }

  // One tick at `dt_after` past kT0: the engine brake, then the retarder, as the step orders them.
  StepContext& tick(double dt_after, double over_ms, double brake = 0.0, std::optional<std::string> reason = {},
                    double dt = 0.05) {
    rig.frame.speed_ms = static_cast<float>(kTargetMs + over_ms);
    rig.state.speed_target_ms = kTargetMs;
    StepContext& ctx = rig.begin(kT0 + dt_after, kTargetMs, dt);
    ctx.cap_reason = std::move(reason);
    ctx.brake = brake;
    sections::engine_brake(rig.state, ctx);
    sections::retarder(rig.state, ctx);
    return ctx;
  }
  bool pressed(const std::string& name) const {
    const auto p = rig.presses();
    return std::find(p.begin(), p.end(), name) != p.end();
  }

  SectionTick rig;
};

TEST_F(EngineBrakeTest, ACarNeverEngineBrakesButStillStepsTheRetarder) {
  rig.state.vehicle_profile = config::VehicleProfile::car;
  const StepContext& ctx = tick(0, 5.0 / 3.6, 0.1);
  EXPECT_FALSE(pressed("motorbrake"));
  EXPECT_DOUBLE_EQ(ctx.brake, 0.1);
  EXPECT_TRUE(pressed("retarderup"));
}

TEST_F(EngineBrakeTest, ATruckOverItsTargetHoldsTheEngineBrakeAndLeavesTheRetarder) {
  tick(0, 2.0);
  EXPECT_TRUE(pressed("motorbrake"));
  EXPECT_FALSE(pressed("retarderup"));
  EXPECT_TRUE(rig.state.journal.owned.contains("engine_brake"));
  // Renewed while the branch lasts.
  tick(0.4, 2.0);
  EXPECT_DOUBLE_EQ(rig.state.held_inputs.at("motorbrake"), kT0 + 0.4 + 0.5);
  // Leaving the branch lets go at once and asks the journal to give the control back.
  tick(0.45, 0.0);
  EXPECT_FALSE(rig.state.held_inputs.contains("motorbrake"));
  EXPECT_TRUE(rig.state.journal.pending.contains("engine_brake"));
  EXPECT_FALSE(rig.state.step.engine_brake_since.has_value());
}

TEST_F(EngineBrakeTest, TheBranchWaitsForWhatTheDriverOrTheOtherSectionsDo) {
  struct Case {
    const char* name;
    void (*setup)(SectionTick&, StepContext&);
  };
  const std::vector<Case> cases = {
      {"throttle open", [](SectionTick&, StepContext& c) { c.throttle = 0.1; }},
      {"stop requested", [](SectionTick&, StepContext& c) { c.flags.stop_requested = true; }},
      {"turn guard", [](SectionTick&, StepContext& c) { c.flags.turn_guard_active = true; }},
      {"waiting for a limit", [](SectionTick&, StepContext& c) { c.waiting_for_road_limit = true; }},
      {"holding", [](SectionTick& r, StepContext&) { r.state.holding = true; }},
      {"limiter braking", [](SectionTick& r, StepContext&) { r.state.step_limiter_braking = true; }},
      {"driver brakes", [](SectionTick& r, StepContext&) { r.frame.input_brake = 0.5f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionTick r;
    r.state.features.auto_engine_brake = true;
    r.frame.speed_ms = static_cast<float>(kTargetMs + 3.0);
    StepContext& ctx = r.begin(kT0, kTargetMs);
    c.setup(r, ctx);
    sections::engine_brake(r.state, ctx);
    EXPECT_TRUE(r.presses().empty());
  }
}

TEST_F(EngineBrakeTest, NoBlendedBrakeInTheFirstMomentUnlessTheCapIsSpecial) {
  EXPECT_DOUBLE_EQ(tick(0, 3.0).brake, 0.0);
  EXPECT_DOUBLE_EQ(tick(0.3, 3.0).brake, 0.0);
  EXPECT_NEAR(tick(0.35, 3.0).brake, 0.32 * 0.05, 1e-12);

  SectionTick special;
  special.state.features.auto_engine_brake = true;
  special.frame.speed_ms = static_cast<float>(kTargetMs + 3.0);
  special.state.speed_target_ms = kTargetMs;
  StepContext& ctx = special.begin(kT0, kTargetMs);
  ctx.cap_reason = "curve_speed";
  sections::engine_brake(special.state, ctx);
  EXPECT_NEAR(ctx.brake, 0.65 * 0.05, 1e-12);
}

TEST_F(EngineBrakeTest, ACoachRampsItsBlendedBrakeWithinItsLimits) {
  struct Case {
    double from;
    double expected;
  };
  // A non-special coach wants min(0.085 x 3, 0.24) = 0.24.
  for (const Case c : {Case{0.0, 0.008}, Case{0.5, 0.5 - 0.0225}, Case{0.236, 0.24}}) {
    SCOPED_TRACE(c.from);
    rig.memory.brake_blend.blended_brake = c.from;
    rig.state.speed_target_ms = kTargetMs;
    rig.frame.speed_ms = static_cast<float>(kTargetMs + 3.0);
    StepContext& ctx = rig.begin(kT0, kTargetMs);
    ctx.coach = true;
    sections::engine_brake(rig.state, ctx);
    EXPECT_NEAR(ctx.brake, c.expected, 1e-9);
    EXPECT_FALSE(pressed("motorbrake"));  // a coach does not use the engine brake
  }
}

TEST_F(EngineBrakeTest, DeceleratingPastTheLimitDropsTheBrakeWish) {
  rig.state.step.prev_speed_ms = kTargetMs + 3.0 + 1.2 * 0.05;  // slowing by 1.2 m/s^2 on its own
  EXPECT_DOUBLE_EQ(tick(0.5, 3.0).brake, 0.0);
}

// A guard's brake demand (here a box ahead) is the least brake of the tick: the blend's ramp, its
// first moment for the engine brake alone and its deceleration limit only shape what lies above it.
TEST_F(EngineBrakeTest, TheBlendNeverBrakesLessThanTheTicksBrakeDemand) {
  struct Case {
    const char* name;
    double after_s;       // since the branch began
    double slowing_ms2;   // the truck's own deceleration
  };
  for (const Case c : {Case{"first moment", 0.0, 0.0}, Case{"ramping", 0.5, 0.0}, Case{"past the limit", 1.0, 1.2}}) {
    SCOPED_TRACE(c.name);
    SectionTick r;
    r.state.features.auto_engine_brake = true;
    r.state.speed_target_ms = kTargetMs;
    r.frame.speed_ms = static_cast<float>(kTargetMs + 3.0);
    r.state.step.prev_speed_ms = kTargetMs + 3.0 + c.slowing_ms2 * 0.05;
    r.state.step.engine_brake_since = kT0 - c.after_s;
    StepContext& ctx = r.begin(kT0, kTargetMs);
    ctx.cap_reason = "physical_obstacle";
    ctx.brake_demand = 0.6;
    ctx.brake = 0.6;
    sections::engine_brake(r.state, ctx);
    EXPECT_DOUBLE_EQ(ctx.brake, 0.6);
    // The ramp goes on from the brake applied: released at its down rate once the demand ends.
    EXPECT_DOUBLE_EQ(r.memory.brake_blend.blended_brake, 0.6);
  }
}

TEST_F(EngineBrakeTest, LeavingTheBranchUnderTheTurnGuardKeepsTheBrakeUpTo055) {
  rig.frame.speed_ms = static_cast<float>(kTargetMs);
  StepContext& ctx = rig.begin(kT0, kTargetMs);
  ctx.flags.turn_guard_active = true;
  ctx.brake = 0.7;
  sections::engine_brake(rig.state, ctx);
  EXPECT_DOUBLE_EQ(rig.memory.brake_blend.blended_brake, 0.55);
}

TEST_F(EngineBrakeTest, TheRetarderClimbsOneLevelPerPressTowardsTheOverspeed) {
  rig.state.vehicle_profile = config::VehicleProfile::car;  // keeps the engine brake out of the way
  const double over = 5.0 / 3.6;                             // wanted floor(5 / 3) + 1 = 2
  tick(0, over, 0.1);
  EXPECT_EQ(rig.presses(), (std::vector<std::string>{"retarderup"}));
  EXPECT_EQ(rig.events().back(), "retarder 1/3");
  EXPECT_TRUE(rig.state.retarder_owned);
  rig.release_held();

  // The journal gate: the game still shows level 0, so no second press on top of the first.
  tick(1.0, over, 0.1);
  EXPECT_EQ(rig.presses().size(), 1u);

  rig.frame.retarder_level = 1;
  tick(2.0, over, 0.1);
  EXPECT_EQ(rig.presses().size(), 2u);
  rig.release_held();
  rig.frame.retarder_level = 2;
  config::interventions::observe_controls(rig.state.journal, shm::journal_frame(rig.frame));
  tick(3.0, over, 0.1);
  EXPECT_EQ(rig.presses().size(), 2u);  // at the wanted level

  // Below the target again it steps down to the driver's level and hands the retarder back.
  tick(4.0, -4.0 / 3.6, 0.0);
  EXPECT_EQ(rig.presses().back(), "retarderdown");
}

}  // namespace
}  // namespace drovara::drive::test
