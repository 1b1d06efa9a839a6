// Holding the truck and the cruise control, with the limiter braking: the step's glue around the
// longitudinal law. It builds the law's inputs from the tick and the state, and applies what the
// law decided: the actuator carries out its presses and lines, the state takes back what the
// status reads.

#include <cmath>

#include "config/logging.hpp"
#include "drive/brake_response.hpp"
#include "drive/lead_braking.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/event_log.hpp"
#include "drive/gps_section.hpp"
#include "drive/longitudinal_control.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::autopilot {

HoldingCruiseInputs holding_cruise_inputs(const AutopilotState& state, const StepContext& ctx) {
  const TickInputs& in = *ctx.in;
  HoldingCruiseInputs hc{in.frame, in.features, {}};
  LongitudinalTick& k = hc.tick;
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
  k.obstacle_blocked = state.decisions.route_static_obstacle && state.decisions.route_static_obstacle->outcome == ScanOutcome::Blocked;
  k.obstacle_check_running = state.step.gps_section.obstacles.check_since.has_value();
  k.last_clear_at = state.step.gps_section.obstacles.last_clear_at;
  k.clear_sweep_covers_stop = sections::clear_sweep_covers_stop(state.step.gps_section.obstacles, in.now, in.v);
  k.arrival_arrived = state.decisions.arrived;
  k.own_brake_max = in.own_brake_max;
  k.own_throttle_max = in.own_throttle_max;
  k.last_brake = in.last_brake;
  k.red_hold_engaged = in.red_hold_engaged;
  k.fresh_lead_feed = in.fresh_lead_feed;
  k.shared = {state.decisions.holding, state.decisions.speed_source, state.decisions.step_limiter_braking, state.decisions.recenter_grace_until};
  return hc;
}

void apply(const LongitudinalOutput& out, AutopilotState& state, StepContext& ctx) {
  actuate(state, ctx.now, out.actions);
  state.decisions.holding = out.shared.holding;
  state.decisions.speed_source = out.shared.speed_source;
  state.decisions.step_limiter_braking = out.shared.limiter_braking;
  state.decisions.recenter_grace_until = out.shared.recenter_grace_until;
  ctx.throttle = out.throttle;
  ctx.brake = out.brake;
  ctx.brake_demand = out.brake_demand;
  ctx.pedals_in_charge = out.pedals_in_charge;
}

namespace {

// The vehicle the follower follows, as it chooses it: the nearest on the path by its rear.
std::optional<braking::LeadAhead> followed_vehicle(const StepContext& ctx) {
  const TrafficSnapshot& snap = ctx.traffic;
  if (!ctx.lead || !snap.vehicles) return std::nullopt;
  const double own_front = snap.lane_view ? snap.lane_view->front_extent : 4.0;
  std::optional<braking::LeadAhead> best;
  for (const TrafficVehicle& v : *snap.vehicles) {
    if (!v.path_distance || !v.chain_extent || !v.speed_known) continue;
    const double gap = *v.path_distance - *v.chain_extent - own_front;
    if (!best || gap < best->gap_m) best = braking::LeadAhead{v.id, gap, v.speed};
  }
  return best;
}

}  // namespace

void brake_for_deceleration(const AutopilotState& state, SectionMemory& memory, StepContext& ctx) {
  const TickInputs& in = *ctx.in;
  const shm::TelemetrySnapshot& f = in.frame;
  const ControlOutputs& sent = state.step.outputs;
  // Forward is the local -z: the game reports a slowing truck's acceleration as positive z.
  std::optional<double> accel;
  if (shm::telemetry_field_available(f, "lacc_z") && std::isfinite(f.lacc_z)) {
    accel = -static_cast<double>(f.lacc_z);
  } else if (state.step.prev_speed_ms && in.dt > 0) {
    accel = (in.v - *state.step.prev_speed_ms) / in.dt;
  }
  const double grade =
      shm::telemetry_field_available(f, "pitch") ? braking::grade_of_pitch(static_cast<double>(f.pitch)) : 0.0;
  if (accel) {
    braking::observe(memory.brake_response, {in.dt, in.v, *accel, grade, sent.last_brake_cmd.value_or(0.0),
                                             sent.last_throttle_cmd.value_or(0.0), memory.last_wanted_decel});
  }
  // A lead braking hard: the truck brakes with it, early enough for its own brakes' build-up.
  const std::optional<braking::LeadAhead> lead = followed_vehicle(ctx);
  braking::watch_lead(memory.lead_watch, lead, in.now);
  if (lead && ctx.features.speed_control) {
    const double follow = braking::lead_braking_decel(in.v, *lead, memory.lead_watch.decel, state.settings.queue_gap_m,
                                                      memory.brake_response.delay_s);
    if (follow > 0) {
      ctx.decel_demand = std::max(ctx.decel_demand, follow);
      ctx.flags.gps_speed_hold = true;
    }
  }
  memory.last_wanted_decel = std::max(ctx.decel_demand, ctx.stop_decel);
  const auto pedal = [&](double decel) { return braking::pedal_for(memory.brake_response, decel, grade); };
  if (ctx.decel_demand > 0) ctx.brake_demand = std::max(ctx.brake_demand, pedal(ctx.decel_demand));
  if (ctx.stop_decel > 0) ctx.stop_brake = std::max(ctx.stop_brake, pedal(ctx.stop_decel));
}

StrongBrakingInputs strong_braking_inputs(const StepContext& ctx) {
  return {ctx.features.gps_drive, ctx.brake,  ctx.in->last_brake, ctx.frame.frame,
          ctx.cap_reason,         ctx.in->v, ctx.cap};
}

void log_strong_braking(const std::optional<std::string>& line) {
  if (line) config::log_info(kLogTarget, "{}", *line);
}

}  // namespace drovara::drive::autopilot
