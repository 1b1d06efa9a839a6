// Holding the truck and the cruise control, with the limiter braking: the section hands the
// tick's decisions to the longitudinal law, has the actuator carry out what it asks for and
// publishes what the status reads back into the state.

#include "drive/autopilot_state.hpp"
#include "drive/gps_section.hpp"
#include "drive/longitudinal_control.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {
namespace {

LongitudinalTick longitudinal_tick(const AutopilotState& state, const StepContext& ctx) {
  const TickInputs& in = *ctx.in;
  LongitudinalTick k;
  k.now = in.now;
  k.dt = in.dt;
  k.v = in.v;
  k.target = ctx.cap;
  k.target_reason = ctx.cap_reason;
  k.stop_requested = ctx.stop_braking || ctx.flags.stop_requested;
  k.stop_brake = ctx.stop_brake;
  k.waiting_for_road_limit = ctx.waiting_for_road_limit;
  k.gps_speed_hold = ctx.flags.gps_speed_hold;
  k.brake_demand = ctx.brake_demand;
  // The GPS drive section's decisions of this tick.
  k.gps_word = state.gps.status;
  if (in.light) {
    k.light_state = in.light->state;
    k.light_distance_m = in.light->distance_m;
  }
  k.red_light_tracked = ctx.red_light_tracked;
  k.coach = in.coach;
  k.stop_cap_active = ctx.stop_cap_active;
  k.obstacle_blocked = state.route_static_obstacle && state.route_static_obstacle->outcome == ScanOutcome::Blocked;
  k.obstacle_check_running = state.gps_section.check_since.has_value();
  k.last_clear_at = state.gps_section.last_clear_at;
  k.clear_sweep_covers_stop = autopilot::clear_sweep_covers_stop(state.gps_section, in.now, in.v);
  k.arrival_arrived = state.arrived;
  k.own_brake_max = in.own_brake_max;
  k.own_throttle_max = in.own_throttle_max;
  k.last_brake = in.last_brake;
  k.red_hold_engaged = in.red_hold_engaged;
  k.fresh_lead_feed = in.fresh_lead_feed;
  k.shared = {state.holding, state.speed_source, state.step_limiter_braking, state.recenter_grace_until};
  return k;
}

}  // namespace

void holding_cruise(AutopilotState& state, StepContext& ctx) {
  const LongitudinalOutput out = longitudinal::hold_and_cruise(ctx.memory.longitudinal, ctx.in->features,
                                                               ctx.in->frame, longitudinal_tick(state, ctx),
                                                               state.settings, state.tuning);
  actuate(state, ctx.now, out.actions);
  state.holding = out.shared.holding;
  state.speed_source = out.shared.speed_source;
  state.step_limiter_braking = out.shared.limiter_braking;
  state.recenter_grace_until = out.shared.recenter_grace_until;
  ctx.throttle = out.throttle;
  ctx.brake = out.brake;
  ctx.brake_demand = out.brake_demand;
  ctx.pedals_in_charge = out.pedals_in_charge;
}

void strong_braking_log(AutopilotState& state, const StepContext& ctx) {
  longitudinal::log_strong_gps_brake(ctx.features, ctx.frame, longitudinal_tick(state, ctx), ctx.brake);
}

}  // namespace drovara::drive::sections
