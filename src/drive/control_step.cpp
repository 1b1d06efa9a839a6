// The spine of the control step: the start of the step, the sections in their fixed order, the
// outputs and the end of the step. Every early end goes through SectionResult so that whether
// the tick counts as completed (and so how the next dt is measured) is decided in one place.

#include "drive/control_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/logging.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/coach_comfort.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/lights_rules.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_end.hpp"
#include "drive/step_sections.hpp"
#include "drive/step_start.hpp"
#include "util/plane_math.hpp"

namespace drovara::drive {
namespace {

using autopilot::push_history;

// The time stored here is what step_dt measures from on the next tick. When a tick is not stored,
// the next dt spans back to the last stored one: ticks at 1.00, 1.05 (not stored) and 1.10 measure
// from 1.00.
void store_tick(AutopilotState& state, const StepContext& ctx) {
  state.step.prev_speed_ms = ctx.v;
  state.step.prev_tick_at = ctx.now;
}

util::Status finish_early(AutopilotState& state, const StepContext& ctx, SectionResult result) {
  if (result.store_tick) store_tick(state, ctx);
  return std::move(result.status);
}

// The status target: while waiting for a road limit only the two slow-downs that still apply
// show a target.
void publish_target(AutopilotState& state, const StepContext& ctx) {
  // The reason is published even when the speed below is withheld.
  state.decisions.target_reason = ctx.cap_reason;
  const bool shown = !ctx.waiting_for_road_limit ||
                     (ctx.cap_reason && (*ctx.cap_reason == "no_lane_safety" || *ctx.cap_reason == "wait_match_slowdown"));
  if (shown) {
    state.decisions.speed_target_ms = ctx.cap;
  } else {
    // Cleared so that the speed of an earlier tick does not stay on show while the road limit is
    // awaited.
    state.decisions.speed_target_ms.reset();
  }
}

// Starts from 0, so an empty history gives 0; a history of 0.1, 0.4, 0.2 gives 0.4.
double largest(const std::deque<double>& history) {
  double m = 0;
  for (double v : history) m = std::max(m, v);
  return m;
}

// Must run before any section that dereferences ctx.in, and after the traffic and vehicle-state
// steps. The values are assigned once, so a later change to a field such as ctx.dt does not reach
// the sections through it.
void build_inputs(const AutopilotState& state, StepContext& ctx) {
  TickInputs& in = ctx.in.emplace(ctx.frame);
  in.now = ctx.now;
  in.dt = ctx.dt;
  in.v = ctx.v;
  in.features = ctx.features;
  in.coach = ctx.coach;
  in.light = ctx.light;
  in.gmeter = ctx.gmeter;
  // The step pushes its throttle and brake only after the axes are written, so these histories
  // describe earlier ticks, not the present one.
  in.own_brake_max = largest(state.step.outputs.brake_history);
  in.own_throttle_max = largest(state.step.outputs.throttle_history);
  in.last_brake = state.step.outputs.brake_history.empty() ? 0.0 : state.step.outputs.brake_history.back();
  in.red_hold_engaged = autopilot::red_hold_holding(state.step.red_light_hold.state);
  // False without a feed. The limit itself still counts as fresh: with a timeout of 2 s, a report
  // from 10.0 is fresh at 12.0 and stale just after.
  in.fresh_lead_feed = state.lead_feed && ctx.now - state.lead_feed->reported_at <= state.settings.acc_feed_timeout_s;
}

// GPS drive wins outright: when it is on but gave no steering value the result is 0, and the
// heading hold is not asked instead.
double choose_steering(const StepContext& ctx) {
  if (ctx.features.gps_drive) return ctx.gps_steer.value_or(0.0);
  if (ctx.features.heading_hold) return ctx.heading_hold_steer.value_or(0.0);
  return 0.0;
}

// The commands are recorded before the write, so after a failure they hold what was wanted;
// last_output_at moves only on success and so marks the last output that got through.
util::Status write_axes(AutopilotState& state, double steer, double throttle, double brake, double now) {
  state.step.outputs.last_steering_cmd = steer;
  state.step.outputs.last_throttle_cmd = throttle;
  state.step.outputs.last_brake_cmd = brake;
  if (auto written = state.link->set_controls(steer, throttle, brake, std::nullopt); !written) {
    return util::fail(shm::display_error(written.error()));
  }
  state.step.outputs.last_output_at = now;
  return {};
}

// Writes neutral axes (steer 0, throttle 0, brake 0) and ends the step; the tick counts as
// completed when the write succeeded. For sections that stop driving for the tick.
SectionResult end_with_neutral_axes(AutopilotState& state, StepContext& ctx) {
  ctx.steer = ctx.throttle = ctx.brake = 0.0;
  auto written = write_axes(state, 0.0, 0.0, 0.0, ctx.now);
  // Read before the status is moved: in one call expression the order in which the arguments are
  // evaluated is not fixed, and the moved-from status could be tested.
  const bool ok = static_cast<bool>(written);
  return SectionResult::end(std::move(written), ok);
}

// ---- the glue of the speed target, vehicle, lights, indicator, trip and engine sections: their
// inputs from the state and the tick, their outputs back into both ----

void apply(const sections::SpeedTargetCap& base, StepContext& ctx) {
  // The default margin for the tick. sign_sources runs afterwards and may narrow it, so this must
  // come first.
  ctx.overspeed_margin = 0.35;
  ctx.cap = base.cap;
  ctx.cap_reason = base.reason;
  ctx.speed_control_active = base.speed_control_active;
  ctx.waiting_for_road_limit = base.waiting_for_road_limit;
}

// The speed signs are asked only where their cap can apply: a known road-limit target.
bool sign_cap_wanted(const AutopilotState& state, const StepContext& ctx) {
  const bool target_known = ctx.speed_control_active && !ctx.waiting_for_road_limit;
  return target_known && ctx.features.speed_control && state.settings.speed_mode == "road_limit" && state.neighbours.speed_signs;
}

// The section is called even when no sign cap was asked for, because it also yields the previous
// stop reason that follow_stop_sources needs later in the tick.
void sign_sources(AutopilotState& state, StepContext& ctx) {
  sections::SignSourceInputs in{ctx.now, ctx.v, ctx.features, std::nullopt};
  if (sign_cap_wanted(state, ctx)) {
    // The setting is in km/h and the cap in m/s: an offset of 9 km/h becomes 2.5 m/s. A disabled
    // offset counts as 0.
    const double offset = state.settings.road_offset_enabled ? state.settings.speed_offset_kmh / 3.6 : 0.0;
    const std::string_view kind = state.identification.vehicle_profile == config::VehicleProfile::car ? "car" : "truck";
    const auto started = ctx.clock->steady_now();
    in.sign_cap_ms = state.neighbours.speed_signs->request_cap(ctx.frame, kind, offset, ctx.now);
    ctx.timings.signs += ctx.clock->steady_now() - started;
  }
  const sections::SignSourceOutput out = sections::sign_sources(in, state.step.stop_sources);
  // The margin shrinks from 0.35 to 0.04 only when lower_cap reports true; a sign cap that does
  // not take effect leaves the wider margin in place.
  if (out.sign_cap_ms && ctx.lower_cap(*out.sign_cap_ms, "upcoming_sign")) ctx.overspeed_margin = 0.04;
  ctx.previous_stop_reason = out.previous_stop_reason;
}

// The list is filled by position, so its order must follow the fields of StopSourceInputs;
// neighbouring doubles or flags that swap places would still compile.
sections::StopSourceInputs stop_source_inputs(const AutopilotState& state, const StepContext& ctx) {
  return {ctx.traffic,
          ctx.frame,
          ctx.now,
          ctx.v,
          ctx.features,
          ctx.speed_control_active,
          ctx.traffic_asked,
          ctx.coach,
          ctx.cap,
          ctx.cap_reason,
          ctx.previous_stop_reason,
          state.step.arrival,
          state.gps.lane_reason};
}

// The cap and its reason are replaced together by the section's result, which started from the
// tick's own cap, so the two keep belonging to each other.
void follow_stop_sources(AutopilotState& state, StepContext& ctx) {
  sections::StopSourceOutput out =
      sections::follow_stop_sources(stop_source_inputs(state, ctx), state.step.stop_sources, state.settings);
  ctx.cap = out.cap;
  ctx.cap_reason = std::move(out.cap_reason);
  ctx.lead = std::move(out.lead);
  ctx.stop_brake = out.stop_brake;
  ctx.stop_decel = out.stop_decel;
  // Joined with the earlier value: a stop braking already set in this tick is not cleared by a
  // section that sees none.
  ctx.stop_braking = ctx.stop_braking || out.stop_braking;
  ctx.stop_cap_active = out.stop_cap_active;
  ctx.red_light_tracked = out.red_light_tracked;
  if (out.cruise_engage_after) {
    double& engage_after = ctx.memory.longitudinal.cruise_engage_after;
    // The cruise lockout can only be extended: with 12.0 stored, a request for 10.0 leaves 12.0
    // and one for 15.0 moves it.
    engage_after = util::max_keeping_first(engage_after, *out.cruise_engage_after);
  }
  actuate(state, ctx.now, out.actions);
}

sections::VehicleStateInputs vehicle_state_inputs(const AutopilotState& state, const StepContext& ctx) {
  const VehicleKind kind{ctx.coach, state.identification.vehicle_profile == config::VehicleProfile::car};
  return {ctx.frame,
          ctx.dt,
          kind,
          ctx.gmeter,
          native::trailers_reach_or_zero(ctx.traffic.lane_view),
          state.step.outputs.yaw_rate,
          state.step.stability_factor};
}

// The yaw rate and stability factor go back into the state because vehicle_state_inputs feeds them
// in again on the next tick; without that the section would lose its running values.
void apply(const sections::VehicleStateOutput& out, AutopilotState& state, StepContext& ctx) {
  state.step.outputs.yaw_rate = out.yaw_rate;
  state.step.stability_factor = out.stability_factor;
  state.step.dynamic_curve_lat = out.envelope.dynamic_curve_lat;
  ctx.envelope = out.envelope;
  if (out.gmeter_line) config::log_info(autopilot::kLogTarget, *out.gmeter_line);
}

// Dereferences ctx.in, so build_inputs must have run in this tick.
LightsInputs lights_inputs(const AutopilotState& state, const StepContext& ctx) {
  return {*ctx.in, state.game_input.lights_paused_until, state.step.hazards_by_autopilot};
}

sections::YawBlinkerInputs yaw_blinker_inputs(const AutopilotState& state, const StepContext& ctx) {
  return {ctx.frame, ctx.now, ctx.features.auto_blinkers, ctx.features.gps_drive, state.step.outputs.yaw_rate, state.step.signal_side};
}

// The signal side is settled from what actuate returns as well as from the section's output, so
// the presses have to be carried out before the side is stored.
void yaw_blinkers(AutopilotState& state, StepContext& ctx) {
  const auto out = sections::yaw_blinkers(yaw_blinker_inputs(state, ctx), ctx.memory.yaw_blinkers, state.settings);
  state.step.signal_side = sections::settle_yaw_blinkers(out, actuate(state, ctx.now, out.actions));
}

// The engine sections' presses and, while the engine is kept off, the end of the step.
SectionResult carry_out(AutopilotState& state, StepContext& ctx, const EngineDecision& d) {
  // The presses come before the check for the end of the step, so a tick that ends here has still
  // sent them.
  actuate(state, ctx.now, d.actions);
  if (!d.end_step) return SectionResult::go_on();
  return end_with_neutral_axes(state, ctx);
}

}  // namespace

// Only the address is kept; the clock has to outlive this object.
AutopilotControlStep::AutopilotControlStep(platform::Clock& clock) : clock_(&clock) {}
AutopilotControlStep::AutopilotControlStep() : clock_(&platform::system_clock()) {}

std::optional<double> AutopilotControlStep::speed_target(AutopilotState& state, const shm::TelemetrySnapshot& frame,
                                                         double t) {
  return autopilot::speed_target(state, frame, t);
}

void AutopilotControlStep::secure_parking_brake_after_drive(AutopilotState& state, const shm::TelemetrySnapshot& frame,
                                                            double t) {
  autopilot::secure_parking_brake_after_drive(state, frame, t);
}

// Runs one tick in a fixed order: prepare the state, settle the speed cap, read traffic and
// vehicle, run the sections, then write the axes and record the tick. The sections pass results
// along through ctx, so a later one sees the cap, brake and flags left by earlier ones, and moving
// a call changes what it reads. The clock serves the timings only; driving logic uses t.
util::Status AutopilotControlStep::step(AutopilotState& state, const shm::TelemetrySnapshot& frame, double t,
                                        std::atomic<bool>& engaged) {
  StepContext ctx(frame, t, engaged, memory_);
  ctx.clock = clock_;
  ctx.timings.started = clock_->steady_now();

  // ---- start of the step ----
  state.per_tick_housekeeping(t);
  state.tick_state.last_frame.reset();
  state.tick_state.last_frame = frame;
  state.tick_state.tick_time = t;
  // Infinity stands for no curve cap yet, so each tick starts afresh and the lowest cap of the
  // previous tick does not linger.
  state.step.curve_cap_ms = std::numeric_limits<double>::infinity();
  autopilot::sync_rig(state, frame, t);
  ctx.dt = autopilot::step_dt(state.step.prev_tick_at, t);
  // The tick works on its own copy, so gate_features is handed that copy and not the features kept
  // in the state.
  ctx.features = state.features;
  state.tick_state.buttons_supported = (frame.capabilities & shm::kCapInputButtons) != 0;
  state.decisions.unavailable_features = autopilot::gate_features(ctx.features, frame);
  // Checked after the gating, so an obstacle from an earlier GPS drive is also dropped when the
  // feature was taken away for this tick.
  if (!ctx.features.gps_drive) state.decisions.route_static_obstacle.reset();
  ctx.v = static_cast<double>(frame.speed_ms);

  // Kept as a statement of its own: the next one reads the target's reason from the state, which
  // must happen after this call.
  const std::optional<double> target = autopilot::speed_target(state, frame, t);
  apply(sections::speed_target_cap(target, state.step.speed_target.reason, ctx.features, ctx.v), ctx);
  sign_sources(state, ctx);
  // Taken after the speed signs but before the stop sources, so it holds the wanted travelling
  // speed without the reduction for a stop.
  ctx.desired_speed = ctx.cap;
  ctx.coach = autopilot::is_coach(state, frame);
  // Traffic has to be read before follow_stop_sources, which takes ctx.traffic and
  // ctx.traffic_asked as inputs.
  if (auto r = autopilot::read_traffic(state, ctx); r.ends()) return finish_early(state, ctx, std::move(r));
  follow_stop_sources(state, ctx);
  apply(sections::vehicle_state(vehicle_state_inputs(state, ctx), memory_.vehicle_state), state, ctx);
  build_inputs(state, ctx);

  // ---- sections ----
  if (auto r = carry_out(state, ctx, sections::engine_standby(*ctx.in, memory_.engine)); r.ends()) {
    return finish_early(state, ctx, std::move(r));
  }
  actuate(state, t, sections::lights_hazards(lights_inputs(state, ctx), memory_.lights, state.settings));
  // Follows the vehicle-state step, so the blinkers judge by this tick's yaw rate.
  yaw_blinkers(state, ctx);
  actuate(state, t, sections::trip_warnings({frame, ctx.features.trip_warnings}, memory_.trip_warnings));
  autopilot::update_service_stops(state, ctx);
  // Relies on update_service_stops just above; arrival at either the fuel or the rest stop is
  // enough.
  const bool at_service_stop = ctx.service_stops.fuel.arrived || ctx.service_stops.rest.arrived;
  if (auto r = carry_out(state, ctx, sections::engine_start(*ctx.in, at_service_stop)); r.ends()) {
    return finish_early(state, ctx, std::move(r));
  }

  const auto gps_started = clock_->steady_now();
  ctx.timings.pre_gps = gps_started - ctx.timings.started;
  if (auto r = autopilot::gps_drive(state, ctx); r.ends()) return finish_early(state, ctx, std::move(r));
  // The section itself records the path time, and a later preparation time, when the route
  // follower runs; other ticks log no path time.
  const auto gps_ended = clock_->steady_now();
  // Comes after the GPS drive so that the published cap and reason include what that section did
  // to them. A tick that ended early does not get here.
  publish_target(state, ctx);

  autopilot::brake_for_deceleration(state, memory_, ctx);
  autopilot::apply(sections::holding_cruise(autopilot::holding_cruise_inputs(state, ctx), memory_.longitudinal,
                                           {state.settings, state.tuning}),
                  state, ctx);
  // The engine brake runs before the comfort guard, so the guard judges the brake that remains
  // after the blend.
  autopilot::apply(sections::engine_brake(autopilot::engine_brake_inputs(state, ctx), memory_.brake_blend), state, ctx);
  // Replaces the brake outright, which is why the steps after it start from the comfort guard's
  // value.
  ctx.brake = sections::coach_comfort(autopilot::coach_comfort_inputs(state, ctx), memory_.comfort);
  autopilot::apply(sections::retarder(autopilot::retarder_inputs(state, ctx)), state, ctx);
  autopilot::apply(sections::heading_hold(autopilot::heading_hold_inputs(ctx), state.step.heading_hold), state, ctx);

  // ---- outputs ----
  if (!ctx.pedals_in_charge) ctx.brake = 0.0;
  // Must follow both the GPS drive and the heading hold, since it picks between the values they
  // left in ctx.
  ctx.steer = choose_steering(ctx);
  state.step.steer_output = ctx.steer;
  // Pushed before the write, unlike throttle and brake: when the write fails, the wanted steering
  // is in its history but the pedals are not.
  push_history(state.step.outputs.steering_history, ctx.steer);
  state.route_overlay = sections::route_overlay(autopilot::route_overlay_inputs(state, ctx));
  // A failed write returns without store_tick, so the next dt is measured from the last stored
  // tick.
  if (auto written = write_axes(state, ctx.steer, ctx.throttle, ctx.brake, t); !written) return written;

  // ---- end of the step ----
  autopilot::log_strong_braking(sections::strong_braking_log(autopilot::strong_braking_inputs(ctx)));
  autopilot::report_gmeter_red(state, ctx);
  push_history(state.step.outputs.throttle_history, ctx.throttle);
  push_history(state.step.outputs.brake_history, ctx.brake);
  autopilot::observe_self_improvement(state, ctx);
  const auto ended = clock_->steady_now();
  // Covers the time from the end of the GPS section to here; pre_gps covers the part before it,
  // and the total passed to log_slow_tick spans the whole step.
  ctx.timings.post_gps = ended - gps_ended;
  autopilot::log_slow_tick(ctx, ended - ctx.timings.started);
  // Done last, so that everything above still finds the previous tick's speed and time in the
  // state.
  store_tick(state, ctx);
  return {};
}

}  // namespace drovara::drive
