// The retarder and the engine brake. A truck above its target with the throttle closed holds the
// game's engine brake and blends in a ramped service brake; outside that branch the retarder is
// stepped one level per press towards what the overspeed asks for. The two never act in one tick.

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

constexpr double kEngineBrakeHoldS = 0.5;      // renewed every tick of the branch
constexpr double kEngineBrakeAloneS = 0.35;    // the engine brake gets the first moment alone
constexpr double kTurnGuardBlendCeiling = 0.55;
constexpr double kBlendDownRate = 0.45;        // per second
constexpr double kRetarderInterval = 0.7;      // s between retarder presses
constexpr double kRetarderMinSpeed = 2.0;      // m/s

bool motorbrake_held(const AutopilotState& state) { return state.held_inputs.count("motorbrake") != 0; }

void release_motorbrake(AutopilotState& state) {
  if (!motorbrake_held(state)) return;
  (void)state.link->set_button("motorbrake", false);
  autopilot::remove_motorbrake_entry(state);
  config::interventions::request_release(state.journal, "engine_brake");
}

bool engine_brake_wanted(const AutopilotState& state, const StepContext& ctx) {
  const TickInputs& in = *ctx.in;
  const bool stop = ctx.stop_braking || ctx.flags.stop_requested;
  return !ctx.waiting_for_road_limit && !state.holding && !stop && ctx.features.speed_control && ctx.cap > 0.5 &&
         ctx.v > ctx.cap + ctx.overspeed_margin && ctx.throttle == 0.0 &&
         in.frame.input_brake <= in.own_brake_max + longitudinal::kPedalMargin && !ctx.flags.turn_guard_active &&
         !state.step_limiter_braking && state.vehicle_profile != config::VehicleProfile::car;
}

// The service brake the engine-brake branch blends in, ramped from where it stood.
double blended_service_brake(AutopilotState& state, StepContext& ctx, double& blended) {
  const bool special = autopilot::is_special_reason(ctx.cap_reason);
  const bool coach = ctx.coach;
  const double decel = state.step.prev_speed_ms ? std::max((*state.step.prev_speed_ms - ctx.v) / ctx.dt, 0.0) : 0.0;
  double wanted = ctx.brake;
  if (state.speed_target_ms) {
    const double gain = !coach ? 0.18 : (special ? 0.13 : 0.085);
    const double cap = !coach ? 0.55 : (special ? 0.38 : 0.24);
    wanted = std::max(wanted, std::min(gain * (ctx.v - *state.speed_target_ms), cap));
  }
  const double limit = !coach ? (special ? 2.8 : 1.05) : (special ? 2.65 : 1.25);
  const bool engine_alone = !special && motorbrake_held(state) && state.step.engine_brake_since &&
                            ctx.now - *state.step.engine_brake_since < kEngineBrakeAloneS;
  if (decel >= limit || engine_alone) wanted = 0.0;
  const double up = !coach ? (special ? 0.65 : 0.32) : (special ? 0.55 : 0.16);
  const double lo = -kBlendDownRate * ctx.dt;
  const double hi = up * ctx.dt;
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
  if (std::isfinite(ctx.brake_demand)) blended = std::max(blended, ctx.brake_demand);
  return blended;
}

}  // namespace

void engine_brake(AutopilotState& state, StepContext& ctx) {
  double& blended = ctx.memory.brake_blend.blended_brake;
  ctx.memory.brake_blend.branch_taken = engine_brake_wanted(state, ctx);
  if (!ctx.memory.brake_blend.branch_taken) {
    release_motorbrake(state);
    state.step.engine_brake_since.reset();
    blended = ctx.flags.turn_guard_active ? std::min(ctx.brake, kTurnGuardBlendCeiling) : 0.0;
    return;
  }
  if (!state.step.engine_brake_since) state.step.engine_brake_since = ctx.now;
  const shm::TelemetrySnapshot& f = ctx.frame;
  if (ctx.features.auto_engine_brake && state.buttons_supported && shm::telemetry_field_available(f, "motor_brake") &&
      !ctx.coach) {
    if (!motorbrake_held(state)) {
      SectionActions press;
      press.press("motorbrake", kEngineBrakeHoldS, 0.0,
                  {JournalApplied{"engine_brake", config::ControlValue{shm::truck_flag(f, "motor_brake")},
                                  config::ControlValue{true}}});
      actuate(state, ctx.now, press);
    }
  } else {
    release_motorbrake(state);
  }
  LongitudinalMemory& lm = ctx.memory.longitudinal;
  lm.cruise_engage_after = std::max(lm.cruise_engage_after, ctx.now + 2.0);
  if (f.cruise_control_ms > longitudinal::kCruiseOnAbove) {
    SectionActions cruise_off;
    cruise_off.press("cruiectrl", 0.15, 1.0);
    actuate(state, ctx.now, cruise_off);
  }
  if (motorbrake_held(state)) state.held_inputs["motorbrake"] = ctx.now + kEngineBrakeHoldS;
  ctx.brake = blended_service_brake(state, ctx, blended);
}

void retarder(AutopilotState& state, StepContext& ctx) {
  if (ctx.memory.brake_blend.branch_taken) return;
  const shm::TelemetrySnapshot& f = ctx.frame;
  const std::uint32_t steps = f.retarder_steps;
  if (state.holding || !ctx.features.speed_control || !ctx.features.auto_retarder || steps == 0 ||
      ctx.now < state.retarder_pause_until) {
    return;
  }
  const std::uint32_t current = f.retarder_level;
  std::uint32_t baseline = 0;
  if (const auto entry = state.journal.owned.find("retarder"); entry != state.journal.owned.end()) {
    const auto* target = std::get_if<std::uint32_t>(&entry->second.target);
    // The game has not yet shown the level last asked for: no new press on top of it.
    if (!entry->second.seen_target && !(target && *target == current)) return;
    if (const auto* b = std::get_if<std::uint32_t>(&entry->second.baseline)) baseline = *b;
  }

  const double overspeed_kmh = (ctx.v - ctx.cap) * 3.6;
  std::uint32_t wanted = 0;
  bool climbing = false;
  if (std::fabs(ctx.v) < kRetarderMinSpeed || ctx.throttle > 0.01 || overspeed_kmh < -3.0) {
    wanted = 0;
  } else if (ctx.brake <= 0.0 || overspeed_kmh <= 0.0) {
    wanted = std::min(current, steps);
  } else {
    const double level = std::floor(overspeed_kmh / 3.0) + 1.0;
    wanted = level >= static_cast<double>(steps) ? steps : static_cast<std::uint32_t>(level);
    climbing = true;
  }

  SectionActions out;
  if (climbing && wanted > current) {
    out.press("retarderup", 0.15, kRetarderInterval,
              {JournalApplied{"retarder", config::ControlValue{current}, config::ControlValue{current + 1}},
               Announce{fmt::format("retarder {}/{}", current + 1, steps)}});
    if (actuate(state, ctx.now, out).refused.empty()) state.retarder_owned = true;
  } else if (const std::uint32_t floor = std::max(wanted, baseline); state.retarder_owned && floor < current) {
    // The journal keeps the driver's level as the baseline; a step down names it as "from".
    out.press("retarderdown", 0.15, kRetarderInterval,
              {JournalApplied{"retarder", config::ControlValue{baseline}, config::ControlValue{current - 1}}});
    actuate(state, ctx.now, out);
  }
  if (current <= baseline && wanted <= baseline) {
    state.retarder_owned = false;
    config::interventions::request_release(state.journal, "retarder");
  }
}

}  // namespace drovara::drive::sections
