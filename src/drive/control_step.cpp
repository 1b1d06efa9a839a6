// The spine of the control step: the start of the step, the sections in their fixed order, the
// outputs and the end of the step. Every early end goes through SectionResult so that whether
// the tick counts as completed (and so how the next dt is measured) is decided in one place.

#include "drive/control_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "drive/autopilot_state.hpp"
#include "drive/coach_comfort.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/step_end.hpp"
#include "drive/step_sections.hpp"
#include "drive/step_start.hpp"

namespace drovara::drive {
namespace {

using autopilot::push_history;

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
  state.target_reason = ctx.cap_reason;
  const bool shown = !ctx.waiting_for_road_limit ||
                     (ctx.cap_reason && (*ctx.cap_reason == "no_lane_safety" || *ctx.cap_reason == "wait_match_slowdown"));
  if (shown) {
    state.speed_target_ms = ctx.cap;
  } else {
    state.speed_target_ms.reset();
  }
}

double largest(const std::deque<double>& history) {
  double m = 0;
  for (double v : history) m = std::max(m, v);
  return m;
}

void build_inputs(const AutopilotState& state, StepContext& ctx) {
  TickInputs& in = ctx.in.emplace(ctx.frame);
  in.now = ctx.now;
  in.dt = ctx.dt;
  in.v = ctx.v;
  in.features = ctx.features;
  in.coach = ctx.coach;
  in.light = ctx.light;
  in.gmeter = ctx.gmeter;
  in.own_brake_max = largest(state.brake_history);
  in.own_throttle_max = largest(state.throttle_history);
  in.last_brake = state.brake_history.empty() ? 0.0 : state.brake_history.back();
  in.red_hold_engaged = autopilot::red_hold_holding(state.step.red_light_hold.state);
  in.fresh_lead_feed = state.lead_feed && ctx.now - state.lead_feed->reported_at <= state.settings.acc_feed_timeout_s;
}

double choose_steering(const StepContext& ctx) {
  if (ctx.features.gps_drive) return ctx.gps_steer.value_or(0.0);
  if (ctx.features.heading_hold) return ctx.heading_hold_steer.value_or(0.0);
  return 0.0;
}

util::Status write_axes(AutopilotState& state, double steer, double throttle, double brake, double now) {
  state.last_steering_cmd = steer;
  state.last_throttle_cmd = throttle;
  state.last_brake_cmd = brake;
  if (auto written = state.link->set_controls(steer, throttle, brake, std::nullopt); !written) {
    return util::fail(shm::display_error(written.error()));
  }
  state.last_output_at = now;
  return {};
}

}  // namespace

AutopilotControlStep::AutopilotControlStep(platform::Clock& clock) : clock_(&clock) {}
AutopilotControlStep::AutopilotControlStep() : clock_(&platform::system_clock()) {}

std::optional<double> AutopilotControlStep::speed_target(AutopilotState& state, const shm::TelemetrySnapshot& frame,
                                                         double t) {
  return autopilot::speed_target(state, frame, t);
}

void AutopilotControlStep::secure_parking_brake_after_drive(AutopilotState& state, const shm::TelemetrySnapshot& frame,
                                                            double t) {
  sections::secure_parking_brake_after_drive(state, frame, t);
}

util::Status AutopilotControlStep::step(AutopilotState& state, const shm::TelemetrySnapshot& frame, double t,
                                        std::atomic<bool>& engaged) {
  StepContext ctx(frame, t, engaged, memory_);
  ctx.clock = clock_;
  ctx.timings.started = clock_->steady_now();

  // ---- start of the step ----
  state.per_tick_housekeeping(t);
  state.last_frame.reset();
  state.last_frame = frame;
  state.tick_time = t;
  state.step.curve_cap_ms = std::numeric_limits<double>::infinity();
  autopilot::sync_rig(state, frame, t);
  ctx.dt = autopilot::step_dt(state.step.prev_tick_at, t);
  ctx.features = state.features;
  state.buttons_supported = (frame.capabilities & shm::kCapInputButtons) != 0;
  state.unavailable_features = autopilot::gate_features(ctx.features, frame);
  if (!ctx.features.gps_drive) state.route_static_obstacle.reset();
  ctx.v = static_cast<double>(frame.speed_ms);

  sections::apply_speed_target(state, ctx);
  sections::sign_sources(state, ctx);
  ctx.desired_speed = ctx.cap;
  ctx.coach = autopilot::is_coach(state, frame);
  if (auto r = sections::awareness(state, ctx); r.ends()) return finish_early(state, ctx, std::move(r));
  sections::follow_stop_sources(state, ctx);
  sections::vehicle_state(state, ctx);
  build_inputs(state, ctx);

  // ---- sections ----
  if (auto r = sections::engine_standby(state, ctx); r.ends()) return finish_early(state, ctx, std::move(r));
  sections::lights_hazards(state, ctx);
  sections::yaw_blinkers(state, ctx);
  sections::trip_warnings(state, ctx);
  if (auto r = sections::engine_start(state, ctx); r.ends()) return finish_early(state, ctx, std::move(r));

  const auto gps_started = clock_->steady_now();
  ctx.timings.pre_gps = gps_started - ctx.timings.started;
  if (auto r = sections::gps_drive(state, ctx); r.ends()) return finish_early(state, ctx, std::move(r));
  // The section itself records the path time, and a later preparation time, when the route
  // follower runs; other ticks log no path time.
  const auto gps_ended = clock_->steady_now();
  publish_target(state, ctx);

  sections::apply(sections::holding_cruise(sections::holding_cruise_inputs(state, ctx), memory_.longitudinal,
                                           {state.settings, state.tuning}),
                  state, ctx);
  sections::apply(sections::engine_brake(sections::engine_brake_inputs(state, ctx), memory_.brake_blend), state, ctx);
  ctx.brake = sections::coach_comfort(sections::coach_comfort_inputs(state, ctx), memory_.comfort);
  sections::apply(sections::retarder(sections::retarder_inputs(state, ctx)), state, ctx);
  sections::apply(sections::heading_hold(sections::heading_hold_inputs(ctx), state.step.heading_hold), state, ctx);

  // ---- outputs ----
  if (!ctx.pedals_in_charge) ctx.brake = 0.0;
  ctx.steer = choose_steering(ctx);
  state.step.steer_output = ctx.steer;
  push_history(state.steering_history, ctx.steer);
  state.route_overlay = sections::route_overlay(sections::route_overlay_inputs(state, ctx));
  if (auto written = write_axes(state, ctx.steer, ctx.throttle, ctx.brake, t); !written) return written;

  // ---- end of the step ----
  sections::log_strong_braking(sections::strong_braking_log(sections::strong_braking_inputs(ctx)));
  autopilot::report_gmeter_red(state, ctx);
  push_history(state.throttle_history, ctx.throttle);
  push_history(state.brake_history, ctx.brake);
  autopilot::observe_self_improvement(state, ctx);
  const auto ended = clock_->steady_now();
  ctx.timings.post_gps = ended - gps_ended;
  autopilot::log_slow_tick(ctx, ended - ctx.timings.started);
  store_tick(state, ctx);
  return {};
}

namespace sections {

SectionResult end_with_neutral_axes(AutopilotState& state, StepContext& ctx) {
  ctx.steer = ctx.throttle = ctx.brake = 0.0;
  auto written = write_axes(state, 0.0, 0.0, 0.0, ctx.now);
  const bool ok = static_cast<bool>(written);
  return SectionResult::end(std::move(written), ok);
}

}  // namespace sections
}  // namespace drovara::drive
