// GPS drive within the step: who steers this tick (the driver, the arrival approach or the route
// follower with up to two passes), the lane path it adopts with its caps, the steering output
// and fallbacks, the steering trace and the published GPS DRIVE word.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>

#include "config/logging.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/gps_section.hpp"
#include "drive/route_gap_calls.hpp"
#include "drive/step_sections.hpp"
#include "gps/gps_step.hpp"

namespace drovara::drive {
namespace {

constexpr std::string_view kGpsSectionLog = "drovara_drive::autopilot";
// How far the wheel may sit from the history of commands before the driver counts as steering.
constexpr double kDriverDeviation = 0.24;

std::string_view gps_vehicle_kind(const AutopilotState& state) {
  return state.vehicle_profile == config::VehicleProfile::car ? "car" : "truck";
}

bool gps_telemetry_present(const shm::TelemetrySnapshot& f) {
  for (std::string_view name : {"heading", "input_steering", "pos_x", "pos_z", "nav_distance_m"}) {
    if (!shm::telemetry_field_available(f, name)) return false;
  }
  return true;
}

double round_trace(double x, double step) { return std::round(x / step) * step; }

// A NaN candidate keeps the old grace.
void extend_driver_grace(double& grace_until, double candidate) {
  if (candidate > grace_until || std::isnan(grace_until)) {
    if (!std::isnan(candidate)) grace_until = candidate;
  }
}

void seed_gps_steering(AutopilotState& state, const shm::TelemetrySnapshot& f) {
  const double i = static_cast<double>(f.input_steering);
  if (!state.gps_section.steer_trace.empty() || !std::isfinite(i) || state.last_steering_cmd) return;
  const double seeded = std::clamp(i, -1.0, 1.0);
  state.step.steer_output = seeded;
  state.steering_history = {seeded};
  state.last_steering_cmd = seeded;
}

void read_gps_wheel(AutopilotState& state, const shm::TelemetrySnapshot& f, GpsTick& tick) {
  const bool wanted = f.game_id == "eut2" && f.game_process_id != 0 && state.vehicle_profile != config::VehicleProfile::car;
  if (!wanted) return;
  WheelReader* wheel = state.ensure_wheel();
  if (!wheel) return;
  if (const auto axis = wheel->fresh_axis()) {
    tick.axis_valid = true;
    tick.axis = *axis;
  }
}

// True when the driver steers: the wheel left the commands, or the input left the history.
bool driver_takes_over(AutopilotState& state, const StepContext& ctx, GpsTick& tick) {
  GpsSectionMemory& m = state.gps_section;
  const double i = static_cast<double>(ctx.frame.input_steering);
  const auto recent = autopilot::recent_steering_samples(state);
  const auto answer = m.driver_detector.update(tick.axis_valid, tick.axis, state.last_steering_cmd, i, ctx.now, recent);
  const double reference = answer.echo ? (tick.axis_valid ? i + tick.axis : i) : i;
  const double scale = answer.echo ? 1.0 : m.sustained_gain;
  const double deviation = steering_history_deviation(state.steering_history, reference, scale);
  if (!answer.driver_override && !(deviation > kDriverDeviation)) return false;
  extend_driver_grace(state.recenter_grace_until, ctx.now + state.tuning.resume_recenter_grace_s);
  tick.status = "DRIVER";
  tick.active = false;
  return true;
}

void filter_gps_yaw(GpsSectionMemory& m, const shm::TelemetrySnapshot& f, double dt) {
  if (!shm::telemetry_field_available(f, "avel_y") || !std::isfinite(f.avel_y)) {
    m.gps_yaw_rate.reset();
    return;
  }
  const double raw = static_cast<double>(f.avel_y) * 2.0 * std::numbers::pi;
  if (!m.gps_yaw_rate) {
    m.gps_yaw_rate = raw;
  } else {
    *m.gps_yaw_rate += std::min(dt / 0.12, 1.0) * (raw - *m.gps_yaw_rate);
  }
}

// The route follower asks for a second look: it is not sure of the truck's place or its path.
bool wants_second_pass(const AutopilotState& state, const gps::GpsStepOutput& r) {
  if (r.state == "RECHECK PLAYER") return true;
  if (state.gps.maneuver_active) return false;
  return (r.lanes && r.junction_unresolved) || (r.state == "WAIT ROUTE" && r.lanes && r.speed_cap_ms == 0.0);
}

void hand_state_to_follower(AutopilotState& state, const StepContext& ctx) {
  GpsDriveMemory& g = state.gps;
  g.tuning = state.tuning;
  if (ctx.frame.game_process_id == 0) return;
  g.signals_enabled = ctx.features.auto_blinkers && state.buttons_supported;
  g.traffic = ctx.traffic;
  g.reference_speed_ms = ctx.features.speed_control ? ctx.cap : 0.0;
  g.wheelbase_m = state.step.steer_wheelbase_m;
  g.recenter_hold_until = state.recenter_grace_until;
}

gps::GpsStepOutput run_follower_pass(AutopilotState& state, const StepContext& ctx,
                                     const shm::TelemetrySnapshot& copy) {
  gps::GpsStepInputs inputs;
  inputs.lane_changes_allowed = ctx.features.gps_lane_changes;
  inputs.vehicle_kind = std::string(gps_vehicle_kind(state));
  inputs.yaw_rate = state.gps_section.gps_yaw_rate;
  // Without a route follower the drive has nothing to go on.
  if (!state.gps_drive) return gps::GpsStepOutput::word_only(gps::words::kNoData);
  gps::GpsStepServices services;
  services.drive = state.gps_drive.get();
  services.open_process = state.gps_process_opener;
  services.builds = state.gps_builds;
  GpsDriveMemory* memory = copy.game_process_id != 0 ? &state.gps : nullptr;
  return gps::gps_drive::run_step(copy, inputs, memory, state.gps_section.lane_memory, ctx.now, services);
}

void adopt_result(GpsTick& tick, gps::GpsStepOutput& r, double& path_cap, bool& provisional, bool& road_flag) {
  tick.active = r.steer.has_value();
  tick.cmd = r.steer.value_or(0.0);
  tick.status = r.state;
  tick.lanes = std::move(r.lanes);
  tick.t = r.lane_t;
  path_cap = r.speed_cap_ms;
  provisional = r.junction_unresolved;
  road_flag = r.flagged_road_ahead;
}

void take_gap_steering(GpsTick& tick, route_gap::GapSteering gap, double& path_cap, bool& provisional,
                       bool& road_flag) {
  tick.lanes = std::move(gap.lanes);
  tick.t = gap.t;
  path_cap = gap.cap;
  provisional = false;
  road_flag = false;
  tick.active = true;
  tick.cmd = gap.command;
  tick.status = "WAIT MATCH";
}

void run_caps_on_tick_path(AutopilotState& state, StepContext& ctx, GpsTick& tick, double cap, bool road_flag) {
  if (!tick.lanes) return;
  const std::vector<native::LaneCurve> lanes = *tick.lanes;  // the caps may not see the path change under them
  autopilot::speed_caps(state, ctx, tick, AdoptedPath{lanes, tick.t, cap, road_flag});
}

// The main GPS drive. False when the frame could not be read again (the step ends).
bool main_gps_drive(AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  GpsSectionMemory& m = state.gps_section;
  hand_state_to_follower(state, ctx);
  tick.status = std::string(gps::words::kNoData);
  tick.lanes.reset();
  shm::TelemetrySnapshot copy = ctx.frame;
  double path_cap = std::numeric_limits<double>::infinity();
  bool provisional = false;
  bool road_flag = false;
  bool second_pass = false;
  bool again = false;
  for (int pass = 0; pass < 2; ++pass) {
    auto fresh = state.refresh_frame(ctx.frame, ctx.engaged, ctx.now);
    if (!fresh) return false;
    copy = std::move(*fresh);
    gps::GpsStepOutput r = run_follower_pass(state, ctx, copy);
    again = wants_second_pass(state, r);
    adopt_result(tick, r, path_cap, provisional, road_flag);
    second_pass = pass == 1;
    if (!again) break;
  }

  bool path_from_cache = false;
  if (second_pass && again) {
    std::optional<std::span<const native::LaneCurve>> live;
    if (tick.lanes && !provisional) live = std::span<const native::LaneCurve>(*tick.lanes);
    if (auto gap = route_gap::steer_through_gap(m.route_cache, copy, ctx.traffic, ctx.now, gps_vehicle_kind(state),
                                                m.gps_yaw_rate, live, state.step.steer_wheelbase_m)) {
      take_gap_steering(tick, std::move(*gap), path_cap, provisional, road_flag);
      path_from_cache = true;
    }
  } else if (tick.active && tick.lanes && !provisional) {
    if (auto cap = route_gap::live_route_continues_cached(m.route_cache, copy, ctx.traffic, *tick.lanes, tick.t,
                                                          ctx.now)) {
      path_cap = *cap;
      tick.status = "WAIT MATCH";
      path_from_cache = true;
    }
  }
  if (!path_from_cache && ctx.v >= 2.0 && ctx.now >= m.next_route_hold_log_at && tick.lanes) {
    if (config::log_enabled(config::LogLevel::info)) {
      config::log_info(kGpsSectionLog, "GPS route hold evidence: frame {}; {}", copy.frame,
                       route_gap::describe_gap(m.route_cache, copy, ctx.traffic, *tick.lanes, tick.t, ctx.now));
    }
    m.next_route_hold_log_at = ctx.now + 1.0;
  }
  if (tick.lanes && provisional) {
    tick.lanes.reset();
    tick.status = "WAIT ROUTE";
  }
  run_caps_on_tick_path(state, ctx, tick, path_cap, road_flag);
  if (tick.status == "RECHECK PLAYER") tick.status = "NO PLAYER";

  // Route cache: filled from firm steering, kept over short losses of the live path.
  if (state.gps.maneuver_active) {
    route_gap::forget_cached_route(m.route_cache);
  } else if ((tick.status == "GPS STEER" || tick.status == "RECENTER TURN") && tick.active && tick.lanes) {
    route_gap::remember_live_route(m.route_cache, copy, ctx.traffic, *tick.lanes, tick.t, ctx.now);
  } else if ((tick.status == "RECHECK" || tick.status == "NO LANE") && !tick.active) {
    if (auto gap = route_gap::steer_through_gap(m.route_cache, copy, ctx.traffic, ctx.now, gps_vehicle_kind(state),
                                                m.gps_yaw_rate, std::nullopt, state.step.steer_wheelbase_m)) {
      take_gap_steering(tick, std::move(*gap), path_cap, provisional, road_flag);
      run_caps_on_tick_path(state, ctx, tick, path_cap, road_flag);
    }
  } else if (!path_from_cache) {
    route_gap::forget_cached_route(m.route_cache);
  }

  if (ctx.features.auto_blinkers) {
    if (state.gps.signal_side) {
      tick.indicator = state.gps.signal_side;
    } else if (state.gps.maneuver_active) {
      tick.indicator = state.gps.maneuver_offset_m > 0 ? "r" : "l";
    }
  }

  if (ctx.frame.game_process_id != 0) {
    std::pair<std::string, std::string> decision{tick.status, state.gps.lane_reason};
    if (m.last_lane_decision != decision) {
      config::log_info(kGpsSectionLog, "GPS lane decision: {}; {}; speed {:.2f} m/s", decision.first, decision.second,
                       ctx.v);
      m.last_lane_decision = std::move(decision);
    }
  }
  return true;
}

void arrival_approach(AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  tick.cmd = arrival::steer_to_destination(state, ctx.frame, ctx.now, gps_vehicle_kind(state)).value_or(0.0);
  state.gps.signal_side.reset();
  tick.status = std::string(gps::words::kGpsSteer);
  tick.active = true;
}

void append_trace(AutopilotState& state, const StepContext& ctx, const GpsTick& tick) {
  const shm::TelemetrySnapshot& f = ctx.frame;
  SteerTraceRecord r;
  r.mode = tick.active ? 1 : 0;
  r.gps_command = tick.cmd;
  r.output = state.last_steering_cmd.value_or(state.step.steer_output);
  r.wheel_valid = tick.axis_valid ? 1 : 0;
  r.wheel_axis = tick.axis;
  r.time = round_trace(ctx.now, 0.01);
  r.speed = round_trace(ctx.v, 0.01);
  r.input_steering = round_trace(static_cast<double>(f.input_steering), 0.0001);
  r.eff_steering = static_cast<double>(f.eff_steering);
  r.yaw_rate_filtered = round_trace(state.yaw_rate, 0.0001);
  r.last_throttle = state.throttle_history.empty() ? 0.0 : state.throttle_history.back();
  auto& trace = state.gps_section.steer_trace;
  if (trace.size() >= kSteerTraceLength) trace.pop_front();
  trace.push_back(r);
}

std::string published_word(const StepContext& ctx, const GpsTick& tick) {
  if (!tick.active) return tick.status;
  if (tick.arrived) return "ARRIVED";
  if (tick.finishing) return "FINISHING";
  if (tick.word_override) return *tick.word_override;
  if (tick.status == "GPS STEER" && ctx.waiting_for_road_limit) return "WAIT LIMIT";
  return tick.status;
}

}  // namespace

namespace autopilot {

void switch_gps_drive_off(AutopilotState& state) {
  GpsSectionMemory& m = state.gps_section;
  state.gps.reset();
  route_gap::forget_cached_route(m.route_cache);
  m.gps_yaw_rate.reset();
  m.transient_hold.reset();
  m.overshoot_since.reset();
  m.unsettled_at.reset();
  m.steer_trim = 0;
  m.last_echo_at = GpsSectionMemory::kNever;
  m.reversal_guard_at = GpsSectionMemory::kNever;
  m.steer_trace.clear();
  m.last_reversal_side = 0;
  m.indicator_request.reset();
  m.gps_word = "OFF";
  state.gps.status = m.gps_word;
  state.stop_wheel();
}

}  // namespace autopilot

namespace sections {

SectionResult gps_drive(AutopilotState& state, StepContext& ctx) {
  GpsSectionMemory& m = state.gps_section;
  m.indicator_request.reset();
  if (!ctx.features.gps_drive) {
    autopilot::switch_gps_drive_off(state);
    return SectionResult::go_on();
  }
  GpsTick tick;
  ctx.gps_tick = &tick;
  const auto progress = arrival::progress(state);
  tick.arrived = progress.arrived;
  tick.finishing = progress.finishing;

  if (!gps_telemetry_present(ctx.frame)) {
    tick.status = std::string(gps::words::kNoData);
  } else {
    seed_gps_steering(state, ctx.frame);
    read_gps_wheel(state, ctx.frame, tick);
    if (!driver_takes_over(state, ctx, tick)) {
      filter_gps_yaw(m, ctx.frame, ctx.dt);
      // No pull-in target reaches the section yet: the arrival approach or the route follower.
      if (ctx.features.gps_arrival_stop && (progress.arrived || progress.finishing)) {
        arrival_approach(state, ctx, tick);
      } else if (!main_gps_drive(state, ctx, tick)) {
        return SectionResult::end({}, false);
      }
    }
  }
  append_trace(state, ctx, tick);

  autopilot::gps_steering_output(state, ctx, tick);
  if (auto r = sections::coach_bus_stop(state, ctx); r.ends()) return r;
  sections::service_stop_approaches(state, ctx);
  m.indicator_request = tick.indicator;
  if (autopilot::gps_steering_needs_fallbacks(tick)) {
    autopilot::gps_steering_fallbacks(state, ctx, tick);
  } else {
    sections::gps_turn_indicators(state, ctx);
  }
  autopilot::gps_steering_finish(state, ctx, tick);
  sections::abandon_blocked_detour(state, ctx);

  ctx.gps_steer = tick.out;
  ctx.flags.gps_word_override = tick.word_override.has_value();
  m.gps_word = published_word(ctx, tick);
  state.gps.status = m.gps_word;
  return SectionResult::go_on();
}

}  // namespace sections
}  // namespace drovara::drive
