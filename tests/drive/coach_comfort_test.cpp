// The coach comfort brake, the turn-load guard and the G-meter activity line on plain structs.

#include "drive/coach_comfort.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "section_tick.hpp"
#include "support/fake_game_link.hpp"
#include "support/test_numbers.hpp"

namespace drovara::drive::test {
namespace {

using autopilot::ComfortBrakeInputs;

// Holds what one guard tick needs: a live frame with its speed replaced, the guard's memory and a
// traffic snapshot. The speed stays as given however hard the brake, so a test sees the brake law
// alone and not a truck slowing down.
struct ComfortRig {
  shm::TelemetrySnapshot frame = drovara::testing::live_frame();
  ComfortMemory memory;
  TrafficSnapshot traffic = native::awareness::make_unavailable_snapshot();

  explicit ComfortRig(double speed) { frame.speed_ms = static_cast<float>(speed); }

  // The result points at this rig's own traffic, so the rig must outlive it. Vehicles added after
  // the call are still seen through that pointer.
  ComfortBrakeInputs inputs(double brake, double target) const {
    ComfortBrakeInputs in;
    in.brake = brake;
    in.target = target;
    in.traffic = &traffic;
    return in;
  }
  // Runs `n` ticks with the same inputs and returns the last result.
  double run(const ComfortBrakeInputs& in, int n = 1) {
    // The memory carries over from tick to tick and from one call to the next, so ramps build up.
    // A test that needs a fresh start makes a new rig.
    double out = 0;
    for (int i = 0; i < n; ++i) out = autopilot::coach_gmeter_guard(memory, frame, in);
    return out;
  }
  void add_vehicle(double path_distance, double speed) {
    // The snapshot starts without a vehicle list, so the first vehicle has to create it.
    if (!traffic.vehicles) traffic.vehicles.emplace();
    TrafficVehicle v;
    v.path_distance = path_distance;
    v.speed = speed;
    traffic.vehicles->push_back(v);
  }
};

// The output drops to 0 at once, while the remembered values fall at their own rates over a 0.05 s
// tick: the brake from 0.3 to 0.2575 and the feather from 0.1 to 0.0825.
TEST(CoachComfortBrake, NoBrakeWantedDecaysTheLastBrake) {
  ComfortRig rig(10);
  rig.memory.comfort_brake = 0.3;
  rig.memory.comfort_feather = 0.1;
  EXPECT_DOUBLE_EQ(rig.run(rig.inputs(0.0, 5)), 0.0);
  EXPECT_DOUBLE_EQ(rig.memory.comfort_brake, 0.3 - 0.85 * 0.05);
  EXPECT_DOUBLE_EQ(rig.memory.comfort_feather, 0.1 - 0.35 * 0.05);
}

// At 0.5 m/s with a target of 0.2 m/s the full 0.37 comes out on the first tick, with no ramp. The
// feather is cleared outright here, not decayed step by step as when no brake is wanted.
TEST(CoachComfortBrake, RollingSlowlyTowardsAStandstillPassesTheBrakeThrough) {
  ComfortRig rig(0.5);
  rig.memory.comfort_feather = 0.2;
  EXPECT_DOUBLE_EQ(rig.run(rig.inputs(0.37, 0.2)), 0.37);
  EXPECT_DOUBLE_EQ(rig.memory.comfort_feather, 0.0);
}

TEST(CoachComfortBrake, PlainOverspeedBrakesNoHarderThanAFeather) {
  // 3 m/s over, nothing ahead, reason not in the list: M = 0, so the output stays at
  // min(0.14, max(b, 0.05)) and the feather under its 0.04 ceiling.
  for (const double b : {0.5, 0.02}) {
    SCOPED_TRACE(b);
    ComfortRig rig(13);
    auto in = rig.inputs(b, 10);
    in.cap_reason = "road_limit";
    double most = 0;
    // The peak over 200 ticks is compared, not the last value, so an overshoot on the way counts
    // too. The bound is 0.14 for b = 0.5 and 0.05 for b = 0.02.
    for (int i = 0; i < 200; ++i) most = std::max(most, rig.run(in));
    EXPECT_LE(most, std::min(0.14, std::max(b, 0.05)) + 1e-12);
    EXPECT_LE(rig.memory.comfort_feather, 0.04 + 1e-12);
  }
}

TEST(CoachComfortBrake, UrgentDemandsRiseAtTheFirmRate) {
  struct Case {
    const char* name;
    double speed;
    // A plain function pointer is enough because the lambdas below capture nothing. They get the
    // rig to add vehicles to its traffic and the inputs to set a light or a stop request.
    void (*setup)(ComfortRig&, ComfortBrakeInputs&);
  };
  const std::vector<Case> cases = {
      // D = 225 / 24 = 9.375 > Lz + 0.5 without a G-meter: firm and urgent.
      {"red light 20 m ahead at 15 m/s", 15,
       [](ComfortRig&, ComfortBrakeInputs& in) {
         in.stop_requested = true;
         in.light = LightAhead{"L", "red", 20.0};
       }},
      // Gap 2 m inside the 4 m queue gap: need max(25 / 4, 5.2) = 6.25, the lead is urgent.
      {"standing vehicle inside the queue gap", 5, [](ComfortRig& r, ComfortBrakeInputs&) { r.add_vehicle(8.5, 0); }},
      // Gap 5 m (q = 1): D = 12.5, not an urgent lead but a firm demand.
      {"standing vehicle outside the queue gap", 5, [](ComfortRig& r, ComfortBrakeInputs&) { r.add_vehicle(11.5, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComfortRig rig(c.speed);
    auto in = rig.inputs(0.6, c.speed);
    c.setup(rig, in);
    // One tick from a fresh memory may add 3.5 x 0.05 = 0.175, well short of the 0.6 wanted, so
    // the rate decides the result. With the target equal to the speed, there is no overspeed to
    // add a demand of its own.
    EXPECT_NEAR(rig.run(in), 3.5 * 0.05, 1e-12);
  }
}

// After one tick both rigs would stand at the same 0.175. Six ticks at that rate leave room for
// 1.05, so by then the aimed deceleration sets the brake and not the ramp.
TEST(CoachComfortBrake, AnUrgentLeadAimsAtItsOwnNeedRatherThanTheCeiling) {
  // Inside the queue gap T = 6.25; outside it the firm demand is clamped at 8.5.
  ComfortRig inside(5), outside(5);
  inside.add_vehicle(8.5, 0);
  outside.add_vehicle(11.5, 0);
  const double a = inside.run(inside.inputs(0.6, 5), 6);
  const double b = outside.run(outside.inputs(0.6, 5), 6);
  EXPECT_LT(a, b);
  EXPECT_LT(a, 0.95);
}

TEST(CoachComfortBrake, AnUnconfirmedLowContactIsApproachedGently) {
  ComfortRig rig(6);
  CollisionVerdict verdict;
  verdict.outcome = ScanOutcome::Blocked;
  verdict.distance_m = 10.0;
  verdict.category = ObstacleCategory::RoadSupport;
  verdict.contact = CollisionContact{};
  // Heights of the triangle's three corners above the floor of the swept box. With at most 0.1 m
  // the contact counts as low, which together with the missing confirmation brings the 0.22 limit.
  verdict.contact->triangle_above_box_floor_m = std::array<double, 3>{0.05, 0.1, 0.08};
  auto in = rig.inputs(0.8, 0);
  // The inputs keep a pointer, so the changes made to the verdict further down take effect without
  // building them again.
  in.obstacle = &verdict;
  double most = 0;
  for (int i = 0; i < 100; ++i) most = std::max(most, rig.run(in));
  EXPECT_LE(most, 0.22 + 1e-12);
  EXPECT_GT(most, 0.0);

  // The same contact 0.3 m high is no low contact: the road-support cap alone, no gentle limit
  // for a contact closer than 4.5 m.
  verdict.contact->triangle_above_box_floor_m = std::array<double, 3>{0.3, 0.3, 0.3};
  verdict.distance_m = 3.0;
  // A second rig starts with an empty memory, so nothing of the gentle run's ramp or feather
  // reaches this one.
  ComfortRig high(6);
  in.traffic = &high.traffic;
  double high_most = 0;
  for (int i = 0; i < 100; ++i) high_most = std::max(high_most, high.run(in));
  EXPECT_GT(high_most, 0.22);
}

// Goes through the step's own glue instead of filling the inputs by hand: the verdict and its
// confirmation are put where the sections leave them in the state, and coach_comfort_inputs has to
// collect both.
TEST(CoachComfortBrake, TheStepHandsTheConfirmedBlockToTheBrake) {
  // The same low contact 10 m ahead at 6 m/s: unconfirmed it is approached gently, confirmed the
  // coach brakes for it.
  const auto most_brake = [](bool confirmed) {
    // Each call builds its own rig, so the confirmed run does not start from the brake remembered
    // by the gentle one.
    SectionTick rig;
    rig.frame.speed_ms = 6.0f;
    CollisionVerdict verdict;
    verdict.outcome = ScanOutcome::Blocked;
    verdict.distance_m = 10.0;
    verdict.category = ObstacleCategory::RoadSupport;
    verdict.contact = CollisionContact{};
    verdict.contact->triangle_above_box_floor_m = std::array<double, 3>{0.05, 0.1, 0.08};
    rig.state.decisions.route_static_obstacle = verdict;
    rig.state.step.gps_section.obstacles.block_confirmed = confirmed;
    double most = 0;
    for (int i = 0; i < 100; ++i) {
      // Ticks lie 0.05 s apart, and the coach flag, the wanted brake and the stop request are set
      // again on the context of each tick. The comfort memory belongs to the rig and lives through
      // all 100.
      StepContext& ctx = rig.begin(drovara::test::kT0 + 0.05 * i, 0.0);
      ctx.coach = true;
      ctx.brake = 0.8;
      ctx.flags.stop_requested = true;
      const double brake = sections::coach_comfort(autopilot::coach_comfort_inputs(rig.state, ctx), rig.memory.comfort);
      most = std::max(most, brake);
    }
    return most;
  };
  const double gentle = most_brake(false);
  const double firm = most_brake(true);
  EXPECT_LE(gentle, 0.22 + 1e-12);
  EXPECT_GT(firm, gentle + 0.1);
}

// Not a coach, or the driver's brake hold: the brake wanted passes and the guard's memory
// follows it, so a later guarded tick ramps from there.
TEST(CoachComfortBrake, OutsideTheGuardTheBrakePassesAndIsRemembered) {
  ComfortRig rig(10);
  for (const auto& [coach, holding] : {std::pair{false, false}, std::pair{true, true}}) {
    // With an empty memory a guarded tick would have to ramp up, so getting exactly 0.7 after one
    // tick shows that the guard was bypassed.
    ComfortMemory memory;
    const sections::CoachComfortInputs in{rig.frame, coach, holding, rig.inputs(0.7, 5.0)};
    EXPECT_DOUBLE_EQ(sections::coach_comfort(in, memory), 0.7);
    EXPECT_DOUBLE_EQ(memory.comfort_brake, 0.7);
  }
}

// Not-a-number enters by two ways at once: the brake remembered from an earlier tick and the
// target of this one. The remembered one matters most, since it would otherwise be fed into the
// next tick again.
TEST(CoachComfortBrake, NonFiniteInputsEndInAFiniteBrake) {
  ComfortRig rig(10);
  rig.memory.comfort_brake = std::nan("");
  auto in = rig.inputs(0.5, std::nan(""));
  const double out = rig.run(in);
  EXPECT_TRUE(std::isfinite(out));
  EXPECT_GE(out, 0.0);
  EXPECT_LE(out, 1.0);
}

// The entry and the direct call each start from their own empty memory, so equal outputs after one
// tick mean equal inputs and the same law.
TEST(CoachComfortBrake, TheDriverAssistEntryRunsTheSameLaw) {
  AutopilotState state;
  AutopilotControlStep step;
  ComfortRig rig(15);
  // The limiter speed is the target; no light or vehicle is braked for.
  const double out = step.coach_comfort_brake(state, rig.frame, 0.05, 0.8, 12.0, false);
  auto in = rig.inputs(0.8, 12.0);
  in.independent_braking = true;  // the entry runs only while that step brakes
  EXPECT_DOUBLE_EQ(out, rig.run(in));
  EXPECT_DOUBLE_EQ(step.memory().comfort.comfort_brake, out);
  // 0.0425 is 0.85 x 0.05, the amount the remembered brake loses in one tick without a brake
  // wanted. The result stops at 0.
  step.ease_coach_load(0.0425);
  EXPECT_DOUBLE_EQ(step.memory().comfort.comfort_brake, std::max(out - 0.0425, 0.0));
}

// ---- turn-load guard ----

struct GuardTick {
  double cap = 20;
  std::optional<std::string> reason = std::string("road_limit");
  double brake_demand = 0;
  bool hold = false;
  bool active = false;
  double curve_cap = std::numeric_limits<double>::infinity();

  void run(const autopilot::TurnLoadSetup& setup, const sections::TurnLoadRequest& r) {
    // The braced list goes by position. Cap, brake demand and curve cap are all doubles, and hold
    // and active both bools, so two swapped entries would still compile.
    const autopilot::TurnLoadTick left = autopilot::turn_load_guard(setup, r, {cap, reason, brake_demand, hold, active, curve_cap});
    cap = left.cap;
    reason = left.cap_reason;
    brake_demand = left.brake_demand;
    hold = left.gps_speed_hold;
    active = left.turn_guard_active;
    curve_cap = left.curve_cap_ms;
  }
};

sections::TurnLoadRequest command(double cmd, double v, double k, double limit) {
  sections::TurnLoadRequest r;
  r.cmd = cmd;
  r.v = v;
  r.k = k;
  // Lateral acceleration the command asks for, without its sign so that left and right count
  // alike: 15 m/s, k = 0.1 and a command of 0.2 give 225 x 0.1 x 0.2 = 4.5 m/s^2.
  r.a_cmd = v * v * k * std::fabs(cmd);
  r.limit = limit;
  return r;
}

GMeterReading meter(double lateral_limit, std::uint8_t zone) {
  GMeterReading g;
  g.source = 1;
  g.limits = {lateral_limit, 10, 6};
  g.zone = zone;
  return g;
}

// The table runs a coach with a red G-meter, a truck near rolling over, and conditions that keep
// the guard idle. Each row starts from a fresh GuardTick, with only the cap replaced.
TEST(TurnLoadGuard, Cases) {
  struct Case {
    const char* name;
    autopilot::TurnLoadSetup setup;
    sections::TurnLoadRequest request;
    double cap_before;
    // Expected:
    bool active;
    double cap;
    std::optional<std::string> reason;
    double brake_demand;
    bool hold;
  };
  const auto coach = [](std::optional<GMeterReading> g, bool curve) {
    autopilot::TurnLoadSetup s;
    s.speed_control = true;
    s.curve_speed = curve;
    s.coach = true;
    s.gmeter = g;
    return s;
  };
  const auto truck = [](double roll, bool curve) {
    autopilot::TurnLoadSetup s;
    s.speed_control = true;
    s.curve_speed = curve;
    s.roll_risk = roll;
    return s;
  };
  // Like the red G-meter row in all but one flag, as is the setup with speed control off. The same
  // 4.5 m/s^2 against a limit of 3.0 then leaves every value untouched.
  auto straight = command(0.2, 15, 0.1, 3.0);
  straight.aligned_straight = true;
  auto off = coach(meter(6, 2), true);
  off.speed_control = false;
  // Each cap is the speed at which v^2 x k x |cmd| reaches the allowed load: sqrt(3.0 / 0.02) =
  // 12.25, sqrt(0.05 / 0.0005) = 10 and sqrt(2.16 / 0.005) = 20.78 m/s.
  const double gmeter_c = std::sqrt(3.0 / 0.02);      // allowed clamp(0.54 x 6, 1.05, 3.0) = 3.0
  const double curve_c = std::sqrt(0.05 / (0.1 * 0.005));  // the tiny command's curve limit
  const double roll_c = std::sqrt(2.16 / 0.005);      // allowed clamp(0.72 x 3, 1.75, 3.2)
  // A guard cap above the present one changes neither cap nor reason, yet the guard still counts
  // as active, with its brake demand and speed hold. In the curve row (15 - 10) x 0.15 = 0.75 is
  // cut to 0.6.
  const std::vector<Case> cases = {
      {"speed control off", off, command(0.2, 15, 0.1, 3.0), 20, false, 20, "road_limit", 0, false},
      {"aligned straight", coach(meter(6, 2), true), straight, 20, false, 20, "road_limit", 0, false},
      {"coach G-meter red", coach(meter(6, 2), true), command(0.2, 15, 0.1, 3.0), 20, true, gmeter_c,
       "coach_gmeter_guard", 0.32, true},
      {"coach G-meter cap above the cap", coach(meter(6, 2), true), command(0.2, 15, 0.1, 3.0), 10, true, 10,
       "road_limit", 0.32, true},
      {"coach red meter, tiny command: the curve branch", coach(meter(6, 2), true), command(0.005, 15, 0.1, 0.05), 20,
       true, curve_c, "curve_speed", std::min(0.6, (15 - curve_c) * 0.15), true},
      {"coach red meter, tiny command, no curve speed", coach(meter(6, 2), false), command(0.005, 15, 0.1, 0.05), 20,
       false, 20, "road_limit", 0, false},
      {"truck rolling over, curve speed off", truck(0.07, false), command(0.05, 10, 0.1, 3.0), 30, true, roll_c,
       "rollover_guard", 0, true},
      {"truck rolling over, curve speed on", truck(0.07, true), command(0.05, 10, 0.1, 3.0), 30, true, roll_c,
       "rollover_guard", 0, true},
      {"truck within its limit", truck(0.0, true), command(0.05, 10, 0.1, 3.0), 30, false, 30, "road_limit", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardTick t;
    t.cap = c.cap_before;
    t.run(c.setup, c.request);
    EXPECT_EQ(t.active, c.active);
    EXPECT_NEAR(t.cap, c.cap, 1e-9);
    EXPECT_EQ(t.reason, c.reason);
    EXPECT_NEAR(t.brake_demand, c.brake_demand, 1e-9);
    EXPECT_EQ(t.hold, c.hold);
  }
}

// The guard's 12.25 m/s lies above the cap of 10, so cap and reason stay. The curve cap is lowered
// separately, from infinity to 12.25.
TEST(TurnLoadGuard, AHigherGuardCapStillLowersTheCurveCap) {
  GuardTick t;
  t.cap = 10;
  autopilot::TurnLoadSetup s;
  s.speed_control = true;
  s.coach = true;
  s.gmeter = meter(6, 2);
  t.run(s, command(0.2, 15, 0.1, 3.0));
  EXPECT_NEAR(t.curve_cap, std::sqrt(150.0), 1e-9);
  EXPECT_EQ(t.reason, "road_limit");
}

// ---- G-meter activity line ----

TEST(GMeterActivityLine, WrittenWhenTheReadingChanges) {
  // The caller keeps this key between ticks. It starts empty and takes on the reading last
  // written, which is how a repeat is recognised.
  autopilot::GMeterLogKey key;
  HandlingEnvelope envelope;
  envelope.dynamic_curve_lat = 2.5;
  envelope.entry_decel = 1.25;
  GMeterReading g = meter(4.5, 0);
  const auto first = autopilot::gmeter_activity_line(key, true, g, envelope);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "Coach G-meter active: feathers=None red_limit=4.50/6.00 m/s^2 dynamic_curve_lat=2.50 m/s^2 "
            "entry_decel=1.25 m/s^2");
  EXPECT_FALSE(autopilot::gmeter_activity_line(key, true, g, envelope));  // equal readings: one line
  // Without this flag the comfort level is printed as None, whatever number it holds.
  g.comfort_known = true;
  g.comfort_level = 2;
  const auto second = autopilot::gmeter_activity_line(key, true, g, envelope);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("feathers=Some(2)"), std::string::npos);
  // Not a coach, or a meter not read from the game: forgotten, so it is written again later.
  EXPECT_FALSE(autopilot::gmeter_activity_line(key, false, g, envelope));
  EXPECT_FALSE(key);
  g.source = 0;
  EXPECT_FALSE(autopilot::gmeter_activity_line(key, true, g, envelope));
  g.source = 1;
  // The reading equals the second one written, but the key was emptied in between, so the line
  // comes again.
  EXPECT_TRUE(autopilot::gmeter_activity_line(key, true, g, envelope));
}

}  // namespace
}  // namespace drovara::drive::test
