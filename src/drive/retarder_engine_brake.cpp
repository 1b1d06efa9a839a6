// The retarder and the engine brake. A truck above its target with the throttle closed holds the
// game's engine brake and blends in a ramped service brake; the retarder is stepped one level per
// press by the deceleration the speed still needs. While the retarder has a level left the blend
// waits for a clear overspeed: a long descent held on the service brake alone overheats it.

#include "drive/engine_brake.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "drive/autopilot_state.hpp"
#include "drive/coach_comfort.hpp"
#include "drive/longitudinal_control.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {
namespace {

constexpr double kEngineBrakeAloneS = 0.35;    // the engine brake gets the first moment alone
constexpr double kTurnGuardBlendCeiling = 0.55;
constexpr double kBlendDownRate = 0.45;        // per second
constexpr double kRetarderInterval = 0.7;      // s between retarder presses
constexpr double kRetarderMinSpeed = 2.0;      // m/s
// The deceleration the speed needs: what takes the overspeed away within about 1 / this gain
// (per second), on top of what cancels the truck's present speeding up.
constexpr double kRetarderHoldGain = 0.3;
// A level up once the speed needs this much more deceleration; a level down once it needs this
// much less (the grade has ended under a retarder that held it), or once the truck is this far
// under its cap and still slowing.
constexpr double kRetarderUpNeed = 0.15;       // m/s²
constexpr double kRetarderDownNeed = 0.3;      // m/s²
constexpr double kRetarderDownUnderMs = 0.6;   // m/s
// With a retarder level left, the blend brakes only this far over the target.
constexpr double kServiceTopUpOverspeedMs = 0.55;  // 2 km/h

bool engine_brake_wanted(const EngineBrakeInputs& in) {
  return !in.waiting_for_road_limit && !in.holding && !in.stop_requested && in.speed_control && in.cap > 0.5 &&
         in.v > in.cap + in.overspeed_margin && in.throttle == 0.0 &&
         in.frame.input_brake <= in.own_brake_max + longitudinal::kPedalMargin && !in.turn_guard_active &&
         !in.limiter_braking && !in.car;
}

// The service brake the engine-brake branch blends in, ramped from where it stood; `held` says
// whether the engine brake is down after this tick's presses.
double blended_service_brake(const EngineBrakeInputs& in, double blended, std::optional<double> since, bool held) {
  const bool special = autopilot::is_special_reason(in.cap_reason);
  const bool coach = in.coach;
  const double decel = in.prev_speed_ms ? std::max((*in.prev_speed_ms - in.v) / in.dt, 0.0) : 0.0;
  double wanted = in.brake;
  if (in.speed_target_ms) {
    const double gain = !coach ? 0.18 : (special ? 0.13 : 0.085);
    const double cap = !coach ? 0.55 : (special ? 0.38 : 0.24);
    wanted = std::max(wanted, std::min(gain * (in.v - *in.speed_target_ms), cap));
  }
  const double limit = !coach ? (special ? 2.8 : 1.05) : (special ? 2.65 : 1.25);
  const bool engine_alone = !special && held && since && in.now - *since < kEngineBrakeAloneS;
  const bool retarder_first = !special && in.retarder_levels_left && in.speed_target_ms &&
                              in.v - *in.speed_target_ms < kServiceTopUpOverspeedMs;
  if (decel >= limit || engine_alone) wanted = 0.0;
  if (retarder_first) wanted = std::min(wanted, in.brake);
  const double up = !coach ? (special ? 0.65 : 0.32) : (special ? 0.55 : 0.16);
  const double lo = -kBlendDownRate * in.dt;
  const double hi = up * in.dt;
  double step = 0.0;
  if (std::isfinite(lo) && std::isfinite(hi)) {
    step = std::clamp(wanted - blended, lo, hi);
  } else if (std::isfinite(wanted)) {
    step = wanted;
  }
  blended += step;
  // The ramp smooths a slow-down for comfort; it never brakes less than the tick's brake demand,
  // the minimum a guard asked for (an obstacle ahead, a lead vehicle), or the truck runs into what
  // it was braking for.
  if (std::isfinite(in.brake_demand)) blended = std::max(blended, in.brake_demand);
  return blended;
}

}  // namespace

EngineBrakeDecision engine_brake(const EngineBrakeInputs& in, const BrakeBlendMemory& memory) {
  EngineBrakeDecision d;
  d.branch_taken = engine_brake_wanted(in);
  if (!d.branch_taken) {
    d.release_motorbrake = in.motorbrake_held;
    const double blended = in.turn_guard_active ? std::min(in.brake, kTurnGuardBlendCeiling) : 0.0;
    d.brake_held = d.brake_free = in.brake;
    d.blended_held = d.blended_free = blended;
    return d;
  }
  d.since = in.since ? in.since : in.now;
  const shm::TelemetrySnapshot& f = in.frame;
  if (in.auto_engine_brake && in.buttons && shm::telemetry_field_available(f, "motor_brake") && !in.coach) {
    if (!in.motorbrake_held) {
      d.actions.press("motorbrake", kEngineBrakeHoldS, 0.0,
                      {JournalApplied{"engine_brake", config::ControlValue{shm::truck_flag(f, "motor_brake")},
                                      config::ControlValue{true}}});
    }
  } else {
    d.release_motorbrake = in.motorbrake_held;
  }
  d.cruise_engage_after = in.now + 2.0;
  if (f.cruise_control_ms > longitudinal::kCruiseOnAbove) d.actions.press("cruiectrl", 0.15, 1.0);
  d.renew_motorbrake = true;
  d.brake_held = d.blended_held = blended_service_brake(in, memory.blended_brake, d.since, true);
  d.brake_free = d.blended_free = blended_service_brake(in, memory.blended_brake, d.since, false);
  return d;
}

double settle_engine_brake(const EngineBrakeDecision& d, bool motorbrake_held, BrakeBlendMemory& memory) {
  memory.branch_taken = d.branch_taken;
  memory.blended_brake = motorbrake_held ? d.blended_held : d.blended_free;
  return motorbrake_held ? d.brake_held : d.brake_free;
}

RetarderDecision retarder(const RetarderInputs& in) {
  RetarderDecision d;
  const std::uint32_t steps = in.steps;
  if (in.holding || !in.speed_control || !in.auto_retarder || steps == 0 || in.now < in.pause_until) return d;
  const std::uint32_t current = in.level;
  std::uint32_t baseline = 0;
  if (in.journal) {
    // The game has not yet shown the level last asked for: no new press on top of it.
    if (!in.journal->seen_target && !(in.journal->target && *in.journal->target == current)) return d;
    baseline = in.journal->baseline;
  }

  const double overspeed = in.v - in.cap;
  const double need = kRetarderHoldGain * overspeed + in.accel;
  const bool slowing = in.brake > 0.0 || in.engine_brake_branch;
  std::uint32_t wanted = std::min(current, steps);
  bool climbing = false;
  if (std::fabs(in.v) < kRetarderMinSpeed || in.throttle > 0.01 || overspeed * 3.6 < -3.0) {
    wanted = 0;
  } else if (slowing && overspeed > 0.0 && need > kRetarderUpNeed) {
    wanted = std::min(current + 1, steps);
    climbing = true;
  } else if (current > 0 && in.accel < 0.0 &&
             (overspeed < -kRetarderDownUnderMs || (overspeed < 0.0 && need < -kRetarderDownNeed))) {
    wanted = current - 1;
  }

  if (climbing && wanted > current) {
    d.actions.press("retarderup", 0.15, kRetarderInterval,
                    {JournalApplied{"retarder", config::ControlValue{current}, config::ControlValue{current + 1}},
                     Announce{fmt::format("retarder {}/{}", current + 1, steps)}});
    d.owned_if_pressed = true;
  } else if (const std::uint32_t floor = std::max(wanted, baseline); in.owned && floor < current) {
    // The journal keeps the driver's level as the baseline; a step down names it as "from".
    d.actions.press("retarderdown", 0.15, kRetarderInterval,
                    {JournalApplied{"retarder", config::ControlValue{baseline}, config::ControlValue{current - 1}}});
  }
  if (current <= baseline && wanted <= baseline) {
    d.gives_back = true;
    d.actions.effect(JournalRelease{"retarder"});
  }
  return d;
}

bool settle_retarder(const RetarderDecision& d, bool owned, bool pressed) {
  if (d.owned_if_pressed && pressed) owned = true;
  if (d.gives_back) owned = false;
  return owned;
}

}  // namespace drovara::drive::sections

// ---- the step's glue ----

namespace drovara::drive::autopilot {
namespace {

bool motorbrake_held(const AutopilotState& state) { return state.game_input.held_inputs.count("motorbrake") != 0; }

}  // namespace

sections::EngineBrakeInputs engine_brake_inputs(const AutopilotState& state, const StepContext& ctx) {
  sections::EngineBrakeInputs in{ctx.frame};
  in.now = ctx.now;
  in.dt = ctx.dt;
  in.v = ctx.v;
  in.speed_control = ctx.features.speed_control;
  in.auto_engine_brake = ctx.features.auto_engine_brake;
  in.buttons = state.tick_state.buttons_supported;
  in.car = state.identification.vehicle_profile == config::VehicleProfile::car;
  in.coach = ctx.coach;
  in.cap = ctx.cap;
  in.cap_reason = ctx.cap_reason;
  in.overspeed_margin = ctx.overspeed_margin;
  in.stop_requested = ctx.stop_braking || ctx.flags.stop_requested;
  in.waiting_for_road_limit = ctx.waiting_for_road_limit;
  in.turn_guard_active = ctx.flags.turn_guard_active;
  in.holding = state.decisions.holding;
  in.limiter_braking = state.decisions.step_limiter_braking;
  in.throttle = ctx.throttle;
  in.brake = ctx.brake;
  in.brake_demand = ctx.brake_demand;
  in.own_brake_max = ctx.in->own_brake_max;
  in.speed_target_ms = state.decisions.speed_target_ms;
  in.prev_speed_ms = state.step.prev_speed_ms;
  in.since = state.step.engine_brake_since;
  in.motorbrake_held = motorbrake_held(state);
  in.retarder_levels_left = ctx.features.speed_control && ctx.features.auto_retarder && ctx.frame.retarder_steps > 0 &&
                            ctx.frame.retarder_level < ctx.frame.retarder_steps &&
                            ctx.now >= state.game_input.retarder_pause_until && !state.decisions.holding;
  return in;
}

void apply(const sections::EngineBrakeDecision& d, AutopilotState& state, StepContext& ctx) {
  if (d.release_motorbrake) {
    (void)state.link->set_button("motorbrake", false);
    remove_motorbrake_entry(state);
    config::interventions::request_release(state.game_input.journal, "engine_brake");
  }
  state.step.engine_brake_since = d.since;
  if (d.cruise_engage_after) {
    LongitudinalMemory& lm = ctx.memory.longitudinal;
    lm.cruise_engage_after = std::max(lm.cruise_engage_after, *d.cruise_engage_after);
  }
  actuate(state, ctx.now, d.actions);
  const bool held = motorbrake_held(state);
  if (d.renew_motorbrake && held) state.game_input.held_inputs["motorbrake"] = ctx.now + sections::kEngineBrakeHoldS;
  ctx.brake = sections::settle_engine_brake(d, held, ctx.memory.brake_blend);
}

sections::RetarderInputs retarder_inputs(const AutopilotState& state, const StepContext& ctx) {
  sections::RetarderInputs in;
  in.now = ctx.now;
  in.v = ctx.v;
  in.cap = ctx.cap;
  in.throttle = ctx.throttle;
  in.brake = ctx.brake;
  in.engine_brake_branch = ctx.memory.brake_blend.branch_taken;
  in.accel = -ctx.memory.brake_response.filtered_decel;
  in.holding = state.decisions.holding;
  in.speed_control = ctx.features.speed_control;
  in.auto_retarder = ctx.features.auto_retarder;
  in.steps = ctx.frame.retarder_steps;
  in.level = ctx.frame.retarder_level;
  in.pause_until = state.game_input.retarder_pause_until;
  in.owned = state.game_input.retarder_owned;
  if (const auto entry = state.game_input.journal.owned.find("retarder"); entry != state.game_input.journal.owned.end()) {
    sections::RetarderJournal& j = in.journal.emplace();
    j.seen_target = entry->second.seen_target;
    if (const auto* target = std::get_if<std::uint32_t>(&entry->second.target)) j.target = *target;
    if (const auto* baseline = std::get_if<std::uint32_t>(&entry->second.baseline)) j.baseline = *baseline;
  }
  return in;
}

void apply(const sections::RetarderDecision& d, AutopilotState& state, StepContext& ctx) {
  const ActuationReport report = actuate(state, ctx.now, d.actions);
  const bool pressed = !d.actions.press_names().empty() && report.refused.empty();
  state.game_input.retarder_owned = sections::settle_retarder(d, state.game_input.retarder_owned, pressed);
}

}  // namespace drovara::drive::autopilot
