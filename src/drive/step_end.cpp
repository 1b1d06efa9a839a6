#include "drive/step_end.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "config/logging.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/event_log.hpp"

namespace drovara::drive::autopilot {
namespace {

constexpr double kRedRepeatS = 2.0;
constexpr double kSlowTickS = 0.15;
constexpr double kSlowTickRepeatS = 0.75;

double red_limit(const GMeterReading& g, std::size_t axis) { return std::max(g.limits[axis], 0.5); }

bool available_finite(const shm::TelemetrySnapshot& f, std::string_view name, double value) {
  return shm::telemetry_field_available(f, name) && std::isfinite(value);
}

double ms(platform::Clock::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The coach's comfort load for the tuner: 1.0 at the red limit.
double gmeter_load(const GMeterReading& g) {
  double load = 0.0;
  for (std::size_t axis : {std::size_t{0}, std::size_t{2}}) {
    const double l = red_limit(g, axis);
    load = std::max(load, std::max(std::abs(g.meter_now[axis]), std::abs(g.meter_peak[axis])) / l);
    load = std::max(load, (0.35 * std::abs(g.accel[axis]) + 0.65 * std::abs(g.meter_now[axis])) / l);
  }
  const double instant = std::max(std::abs(g.accel[0]) / red_limit(g, 0), std::abs(g.accel[2]) / red_limit(g, 2));
  return std::max(load, 0.85 * instant);
}

}  // namespace

void report_gmeter_red(AutopilotState& state, const StepContext& ctx) {
  GMeterRedMemory& s = ctx.memory.gmeter_red;
  if (!ctx.coach || !ctx.gmeter || !ctx.gmeter->complete) {
    s.latched = false;
    return;
  }
  const GMeterReading& g = *ctx.gmeter;
  std::array<double, 3> ratio{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    ratio[axis] = std::max(std::abs(g.meter_now[axis]), std::abs(g.meter_peak[axis])) / red_limit(g, axis);
  }
  const bool red = g.zone >= 2 || std::any_of(ratio.begin(), ratio.end(), [](double r) { return r >= 1.0; });
  if (!red) {
    s.latched = false;
    return;
  }
  if (s.latched && ctx.now - s.at < kRedRepeatS) return;

  const char* axis = ratio[0] >= ratio[1] && ratio[0] >= ratio[2] ? "X(lat)" : ratio[1] > ratio[2] ? "Y(vert)" : "Z(long)";
  // One incident per episode; the repeats while it lasts only log.
  const bool incident_marked = !s.latched && state.tick_state.incidents && state.tick_state.incidents->mark_incident(ctx.now);
  config::log_warn(kLogTarget,
                   "Coach G-meter RED: axis={} zone={} load=[{:.2f},{:.2f},{:.2f}] avg=[{:.2f},{:.2f},{:.2f}] "
                   "peak=[{:.2f},{:.2f},{:.2f}] inst=[{:.2f},{:.2f},{:.2f}] red=[{:.2f},{:.2f},{:.2f}] speed={:.1f} km/h "
                   "target={:.1f} km/h reason={} brake={:.2f} steer={:.3f} state={} incident_marked={}",
                   axis, g.zone, ratio[0], ratio[1], ratio[2], g.meter_now[0], g.meter_now[1], g.meter_now[2],
                   g.meter_peak[0], g.meter_peak[1], g.meter_peak[2], g.accel[0], g.accel[1], g.accel[2], g.limits[0],
                   g.limits[1], g.limits[2], ctx.v * 3.6, ctx.cap * 3.6, ctx.cap_reason.value_or("none"), ctx.brake,
                   ctx.steer, state.gps.status, incident_marked);
  s.at = ctx.now;
  s.latched = true;
}

SelfImproveTick self_improve_observation(const AutopilotState& state, const StepContext& ctx) {
  const shm::TelemetrySnapshot& f = ctx.frame;
  SelfImproveTick k;
  k.t = ctx.now;
  k.dt = ctx.dt;
  k.speed_ms = ctx.v;
  k.nav_speed_limit_ms = available_finite(f, "nav_speed_limit_ms", f.nav_speed_limit_ms) ? f.nav_speed_limit_ms : 0.0;
  k.nav_distance_m = f.nav_distance_m;
  k.steering = ctx.steer;
  k.brake = ctx.brake;
  k.roll = available_finite(f, "roll", f.roll) ? f.roll : 0.0;
  k.lateral_accel = available_finite(f, "lacc_x", f.lacc_x)
                        ? std::abs(static_cast<double>(f.lacc_x))
                        : std::abs(state.step.outputs.yaw_rate) * 2.0 * std::numbers::pi * std::abs(ctx.v);
  k.target_reason = ctx.cap_reason;
  k.curve_limited = ctx.cap_reason && (*ctx.cap_reason == "coach_gmeter_guard" || *ctx.cap_reason == "rollover_guard" ||
                                       *ctx.cap_reason == "curve_speed");
  if (ctx.coach && ctx.gmeter) {
    k.coach_load = gmeter_load(*ctx.gmeter);
    k.coach_zone = ctx.gmeter->zone;
  }
  k.engaged = ctx.engaged.load();
  k.gps_drive = ctx.features.gps_drive;
  k.paused = f.paused != 0;
  k.is_coach = ctx.coach;
  k.status_word = state.gps.status;
  k.vehicle_id = f.truck_id;
  return k;
}

void observe_self_improvement(AutopilotState& state, const StepContext& ctx) {
  if (!state.neighbours.self_improve) return;
  const auto lines = [&state] { return state.event_log ? state.event_log->lines() : std::vector<std::string>{}; };
  const SelfImproveAction action =
      state.neighbours.self_improve->observe_tick(self_improve_observation(state, ctx), state.live_tuning, lines);
  switch (action.kind) {
    case SelfImproveAction::Kind::none:
      return;
    case SelfImproveAction::Kind::notice:
      push_event(state.event_log, action.message);  // its line in the log as well
      return;
    case SelfImproveAction::Kind::apply:
      break;
  }
  if (action.persist) {
    // tuning.json is written by the loop after the step, with the state lock released; the reply
    // completes the action before the next step. A refused patch never reaches the file, so it
    // is met below as before.
    if (auto record = state.neighbours.self_improve->record_to_write(state.live_tuning, action)) {
      state.step.tuning_write = TuningWriteRequest{action, std::move(*record), state.live_tuning.path};
      return;
    }
  }
  take_applied(state, action, nullptr);
}

void take_applied(AutopilotState& state, const SelfImproveAction& action, const config::TuningWrite* served) {
  // The tuner learns of a refusal itself (it ends the trial unjudged or records the failed
  // write) and logs it; the live tuning stays as it was.
  auto applied = state.neighbours.self_improve->apply_action(state.live_tuning, action, served);
  if (!applied) return;
  state.tuning = applied->tuning;
  if (state.neighbours.guard_tuning) share_guard_tuning(*state.neighbours.guard_tuning, state.tuning);
  push_event(state.event_log, action.message);  // its line in the log as well
}

void complete_tuning_write(AutopilotState& state, TuningWriteReply reply) {
  if (!state.neighbours.self_improve) return;
  // Something changed the live tuning while the file was written: the record written is not the
  // one the action now gives, so it is written again rather than the file missing either change.
  auto record = state.neighbours.self_improve->record_to_write(state.live_tuning, reply.action);
  if (record && *record != reply.record) {
    // The version written is the tuner's own, not an edit for the reload poll to take in.
    if (reply.written.status && reply.written.mtime) {
      state.live_tuning.loaded_mtime = reply.written.mtime;
      ++state.live_tuning.version;
    }
    state.step.tuning_write = TuningWriteRequest{std::move(reply.action), std::move(*record), state.live_tuning.path};
    return;
  }
  take_applied(state, reply.action, &reply.written);
}

void log_slow_tick(const StepContext& ctx, platform::Clock::Duration total) {
  if (!ctx.features.gps_drive || ms(total) < kSlowTickS * 1000.0 || ctx.now < ctx.memory.next_slow_tick_log_at) return;
  ctx.memory.next_slow_tick_log_at = ctx.now + kSlowTickRepeatS;
  config::log_info(kLogTarget,
                   "Slow GPS tick: total {:.0f} ms; pre_gps {:.0f} ms (signs {:.0f} ms; traffic {:.0f} ms); path/preview "
                   "{:.0f} ms; post_gps {:.0f} ms; speed {:.2f} m/s; frame {}",
                   ms(total), ms(ctx.timings.pre_gps), ms(ctx.timings.signs), ms(ctx.timings.traffic),
                   ms(ctx.timings.path), ms(ctx.timings.post_gps), ctx.v, ctx.frame.frame);
}

}  // namespace drovara::drive::autopilot
