// The engine brake with its blended service brake and the retarder steps: the decisions on plain
// inputs, and one section tick at a time through the step's glue on a scripted game link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/engine_brake.hpp"
#include "drive/step_sections.hpp"
#include "section_tick.hpp"
#include "shm/journal_frame.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using drovara::test::kT0;

constexpr double kTargetMs = 20.0;

// The engine brake, then the retarder, on the rig's state, as the step runs them.
void run_engine_brake(SectionTick& rig, StepContext& ctx) {
  autopilot::apply(sections::engine_brake(autopilot::engine_brake_inputs(rig.state, ctx), ctx.memory.brake_blend),
                  rig.state, ctx);
}
void run_retarder(SectionTick& rig, StepContext& ctx) {
  autopilot::apply(sections::retarder(autopilot::retarder_inputs(rig.state, ctx)), rig.state, ctx);
}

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
    rig.state.decisions.speed_target_ms = kTargetMs;
    StepContext& ctx = rig.begin(kT0 + dt_after, kTargetMs, dt);
    ctx.cap_reason = std::move(reason);
    ctx.brake = brake;
    run_engine_brake(rig, ctx);
    run_retarder(rig, ctx);
    return ctx;
  }
  bool pressed(const std::string& name) const {
    const auto p = rig.presses();
    return std::find(p.begin(), p.end(), name) != p.end();
  }

  SectionTick rig;
};

// A truck 3 m/s over its target with the throttle closed, the engine brake wanted.
struct OverTarget {
  shm::TelemetrySnapshot frame = drovara::testing::live_frame();
  sections::EngineBrakeInputs in{frame};
  OverTarget() {
    in.now = kT0;
    in.v = kTargetMs + 3.0;
    in.cap = kTargetMs;
    in.speed_control = true;
    in.auto_engine_brake = true;
    in.buttons = true;
    in.speed_target_ms = kTargetMs;
  }
};

TEST_F(EngineBrakeTest, ACarNeverEngineBrakesButStillStepsTheRetarder) {
  rig.state.identification.vehicle_profile = config::VehicleProfile::car;
  const StepContext& ctx = tick(0, 5.0 / 3.6, 0.1);
  EXPECT_FALSE(pressed("motorbrake"));
  EXPECT_DOUBLE_EQ(ctx.brake, 0.1);
  EXPECT_TRUE(pressed("retarderup"));
}

// Over its target with the throttle closed (a descent), the retarder takes the load beside the
// engine brake: the service brake alone would overheat on a long one.
TEST_F(EngineBrakeTest, ATruckOverItsTargetHoldsTheEngineBrakeAndStepsTheRetarderUp) {
  tick(0, 2.0);
  EXPECT_TRUE(pressed("motorbrake"));
  EXPECT_TRUE(pressed("retarderup"));
  EXPECT_TRUE(rig.state.game_input.journal.owned.contains("engine_brake"));
  // Renewed while the branch lasts.
  tick(0.4, 2.0);
  EXPECT_DOUBLE_EQ(rig.state.game_input.held_inputs.at("motorbrake"), kT0 + 0.4 + 0.5);
  // Leaving the branch lets go at once and asks the journal to give the control back.
  tick(0.45, 0.0);
  EXPECT_FALSE(rig.state.game_input.held_inputs.contains("motorbrake"));
  EXPECT_TRUE(rig.state.game_input.journal.pending.contains("engine_brake"));
  EXPECT_FALSE(rig.state.step.engine_brake_since.has_value());
}

TEST(EngineBrake, TheBranchWaitsForWhatTheDriverOrTheOtherSectionsDo) {
  struct Case {
    const char* name;
    void (*setup)(sections::EngineBrakeInputs&, shm::TelemetrySnapshot&);
  };
  const std::vector<Case> cases = {
      {"wanted", [](sections::EngineBrakeInputs&, shm::TelemetrySnapshot&) {}},
      {"throttle open", [](sections::EngineBrakeInputs& in, shm::TelemetrySnapshot&) { in.throttle = 0.1; }},
      {"stop requested", [](sections::EngineBrakeInputs& in, shm::TelemetrySnapshot&) { in.stop_requested = true; }},
      {"turn guard", [](sections::EngineBrakeInputs& in, shm::TelemetrySnapshot&) { in.turn_guard_active = true; }},
      {"waiting for a limit",
       [](sections::EngineBrakeInputs& in, shm::TelemetrySnapshot&) { in.waiting_for_road_limit = true; }},
      {"holding", [](sections::EngineBrakeInputs& in, shm::TelemetrySnapshot&) { in.holding = true; }},
      {"limiter braking", [](sections::EngineBrakeInputs& in, shm::TelemetrySnapshot&) { in.limiter_braking = true; }},
      {"driver brakes", [](sections::EngineBrakeInputs&, shm::TelemetrySnapshot& f) { f.input_brake = 0.5f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverTarget t;
    c.setup(t.in, t.frame);
    const sections::EngineBrakeDecision d = sections::engine_brake(t.in, BrakeBlendMemory{});
    const bool wanted = std::string(c.name) == "wanted";
    EXPECT_EQ(d.branch_taken, wanted);
    EXPECT_EQ(d.actions.press_names(), wanted ? std::vector<std::string>{"motorbrake"} : std::vector<std::string>{});
  }
}

TEST_F(EngineBrakeTest, NoBlendedBrakeInTheFirstMomentUnlessTheCapIsSpecial) {
  EXPECT_DOUBLE_EQ(tick(0, 3.0).brake, 0.0);
  EXPECT_DOUBLE_EQ(tick(0.3, 3.0).brake, 0.0);
  EXPECT_NEAR(tick(0.35, 3.0).brake, 0.32 * 0.05, 1e-12);

  OverTarget special;
  special.in.cap_reason = "curve_speed";
  BrakeBlendMemory memory;
  const auto d = sections::engine_brake(special.in, memory);
  EXPECT_NEAR(sections::settle_engine_brake(d, true, memory), 0.65 * 0.05, 1e-12);
}

// The first moment belongs to the engine brake only when it is down: a refused press leaves the
// blend to ramp at once.
TEST(EngineBrake, TheFirstMomentWaitsOnlyForAHeldEngineBrake) {
  OverTarget t;
  BrakeBlendMemory held;
  BrakeBlendMemory refused;
  const auto d = sections::engine_brake(t.in, BrakeBlendMemory{});
  EXPECT_DOUBLE_EQ(sections::settle_engine_brake(d, true, held), 0.0);
  EXPECT_NEAR(sections::settle_engine_brake(d, false, refused), 0.32 * 0.05, 1e-12);
  EXPECT_DOUBLE_EQ(held.blended_brake, 0.0);
  EXPECT_NEAR(refused.blended_brake, 0.32 * 0.05, 1e-12);
  EXPECT_TRUE(held.branch_taken);
}

TEST(EngineBrake, ACoachRampsItsBlendedBrakeWithinItsLimits) {
  struct Case {
    double from;
    double expected;
  };
  // A non-special coach wants min(0.085 x 3, 0.24) = 0.24.
  for (const Case c : {Case{0.0, 0.008}, Case{0.5, 0.5 - 0.0225}, Case{0.236, 0.24}}) {
    SCOPED_TRACE(c.from);
    OverTarget t;
    t.in.coach = true;
    BrakeBlendMemory memory{c.from, false};
    const auto d = sections::engine_brake(t.in, memory);
    EXPECT_NEAR(sections::settle_engine_brake(d, false, memory), c.expected, 1e-9);
    EXPECT_TRUE(d.actions.press_names().empty());  // a coach does not use the engine brake
  }
}

TEST_F(EngineBrakeTest, DeceleratingPastTheLimitDropsTheBrakeWish) {
  rig.state.step.prev_speed_ms = kTargetMs + 3.0 + 1.2 * 0.05;  // slowing by 1.2 m/s^2 on its own
  EXPECT_DOUBLE_EQ(tick(0.5, 3.0).brake, 0.0);
}

// A guard's brake demand (here a box ahead) is the least brake of the tick: the blend's ramp, its
// first moment for the engine brake alone and its deceleration limit only shape what lies above it.
TEST(EngineBrake, TheBlendNeverBrakesLessThanTheTicksBrakeDemand) {
  struct Case {
    const char* name;
    double after_s;       // since the branch began
    double slowing_ms2;   // the truck's own deceleration
  };
  for (const Case c : {Case{"first moment", 0.0, 0.0}, Case{"ramping", 0.5, 0.0}, Case{"past the limit", 1.0, 1.2}}) {
    SCOPED_TRACE(c.name);
    OverTarget t;
    t.in.prev_speed_ms = kTargetMs + 3.0 + c.slowing_ms2 * 0.05;
    t.in.since = kT0 - c.after_s;
    t.in.cap_reason = "physical_obstacle";
    t.in.brake_demand = 0.6;
    t.in.brake = 0.6;
    BrakeBlendMemory memory;
    const auto d = sections::engine_brake(t.in, memory);
    EXPECT_DOUBLE_EQ(sections::settle_engine_brake(d, true, memory), 0.6);
    // The ramp goes on from the brake applied: released at its down rate once the demand ends.
    EXPECT_DOUBLE_EQ(memory.blended_brake, 0.6);
  }
}

TEST(EngineBrake, LeavingTheBranchUnderTheTurnGuardKeepsTheBrakeUpTo055) {
  OverTarget t;
  t.in.v = kTargetMs;
  t.in.turn_guard_active = true;
  t.in.brake = 0.7;
  BrakeBlendMemory memory;
  const auto d = sections::engine_brake(t.in, memory);
  EXPECT_DOUBLE_EQ(sections::settle_engine_brake(d, false, memory), 0.7);
  EXPECT_DOUBLE_EQ(memory.blended_brake, 0.55);
}

// The retarder climbs a level per press while the speed still needs more deceleration (0.3 /s of
// the overspeed beyond what the truck slows by now), and holds its level once the truck slows
// enough.
TEST_F(EngineBrakeTest, TheRetarderClimbsOneLevelPerPressWhileTheSpeedNeedsMore) {
  rig.state.identification.vehicle_profile = config::VehicleProfile::car;  // keeps the engine brake out of the way
  const double over = 5.0 / 3.6;                             // needs 0.42 m/s^2 while the speed holds
  tick(0, over, 0.1);
  EXPECT_EQ(rig.presses(), (std::vector<std::string>{"retarderup"}));
  EXPECT_EQ(rig.events().back(), "retarder 1/3");
  EXPECT_TRUE(rig.state.game_input.retarder_owned);
  rig.release_held();

  // The journal gate: the game still shows level 0, so no second press on top of the first.
  tick(1.0, over, 0.1);
  EXPECT_EQ(rig.presses().size(), 1u);

  rig.frame.retarder_level = 1;
  tick(2.0, over, 0.1);
  EXPECT_EQ(rig.presses().size(), 2u);
  rig.release_held();
  rig.frame.retarder_level = 2;
  config::interventions::observe_controls(rig.state.game_input.journal, shm::journal_frame(rig.frame));
  rig.memory.brake_response.filtered_decel = 0.5;  // slowing by 0.5 m/s^2 now: enough
  tick(3.0, over, 0.1);
  EXPECT_EQ(rig.presses().size(), 2u);  // at the wanted level

  // Below the target again it steps down to the driver's level and hands the retarder back.
  tick(4.0, -4.0 / 3.6, 0.0);
  EXPECT_EQ(rig.presses().back(), "retarderdown");
}

// A step up makes the retarder the autopilot's only when its press goes down; back at the
// driver's level it is handed back whatever the press did.
TEST(Retarder, OwnershipFollowsThePressThatWentDown) {
  sections::RetarderInputs in;
  in.v = kTargetMs + 5.0 / 3.6;
  in.cap = kTargetMs;
  in.brake = 0.1;
  in.speed_control = true;
  in.auto_retarder = true;
  in.steps = 3;
  const sections::RetarderDecision up = sections::retarder(in);
  EXPECT_EQ(up.actions.press_names(), std::vector<std::string>{"retarderup"});
  EXPECT_TRUE(sections::settle_retarder(up, false, true));
  EXPECT_FALSE(sections::settle_retarder(up, false, false));

  in.v = kTargetMs - 4.0 / 3.6;  // well below: wanted 0, at the driver's level 0
  in.owned = true;
  const sections::RetarderDecision back = sections::retarder(in);
  EXPECT_TRUE(back.gives_back);
  EXPECT_FALSE(sections::settle_retarder(back, true, false));
}

// At the foot of a descent the retarder that held the speed slows the truck under its cap: a level
// comes off as soon as the truck slows by 0.3 m/s^2 more than the speed needs, before it has lost
// the speed; a truck just under its cap and holding keeps its level.
TEST(Retarder, ALevelComesOffWhenTheSpeedNeedsLessDeceleration) {
  struct Case {
    const char* what;
    double under_ms, accel;
    bool down;
  };
  const Case cases[] = {
      {"the grade has ended", 0.1, -0.6, true},
      {"holding on the grade", 0.1, -0.05, false},
      {"well under and slowing", 0.7, -0.1, true},
      {"over the cap", -0.2, -0.6, false},
  };
  for (const Case& c : cases) {
    sections::RetarderInputs in;
    in.v = kTargetMs - c.under_ms;
    in.cap = kTargetMs;
    in.accel = c.accel;
    in.speed_control = true;
    in.auto_retarder = true;
    in.steps = 5;
    in.level = 3;
    in.owned = true;
    const auto presses = sections::retarder(in).actions.press_names();
    EXPECT_EQ(presses == std::vector<std::string>{"retarderdown"}, c.down) << c.what;
  }
}

}  // namespace
}  // namespace drovara::drive::test
