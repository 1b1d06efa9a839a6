// GPS drive within the step: who steers this tick (the driver, the arrival approach, the pull-in
// to a service stop or the route follower with up to two passes), the lane path it adopts with
// its caps, the steering output and fallbacks, the steering trace and the published GPS DRIVE
// word.

#include <algorithm>
#include <cmath>
#include <compare>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>

#include "config/logging.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/collision_json.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/gps_section.hpp"
#include "drive/step_sections.hpp"
#include "gps/gps_step.hpp"
#include "gps/route_gap.hpp"
#include "gps/steering_law.hpp"
#include "native/game_build.hpp"
#include "native/junction_lane_match.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::drive {
namespace {

constexpr std::string_view kGpsSectionLog = "drovara_drive::autopilot";

std::string_view gps_vehicle_kind(const AutopilotState& state) {
  return state.identification.vehicle_profile == config::VehicleProfile::car ? "car" : "truck";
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
  if (!state.step.gps_section.steer_trace.empty() || !std::isfinite(i) || state.step.outputs.last_steering_cmd) return;
  const double seeded = std::clamp(i, -1.0, 1.0);
  state.step.steer_output = seeded;
  state.step.outputs.steering_history = {seeded};
  state.step.outputs.last_steering_cmd = seeded;
}

void read_gps_wheel(AutopilotState& state, const shm::TelemetrySnapshot& f, GpsTick& tick) {
  const bool wanted = f.game_id == "eut2" && f.game_process_id != 0 && state.identification.vehicle_profile != config::VehicleProfile::car;
  if (!wanted) return;
  WheelReader* wheel = state.ensure_wheel();
  if (!wheel) return;
  if (const auto axis = wheel->fresh_axis()) {
    tick.axis_valid = true;
    tick.axis = *axis;
  }
}

// The driver take-over check of the tick; a driver tick raises the recentring grace and makes
// the tick the driver's.
bool driver_takes_over(AutopilotState& state, const StepContext& ctx, GpsTick& tick) {
  GpsSectionMemory& m = state.step.gps_section;
  const sections::DriverTakeoverInputs in{state.step.outputs.steering_history,
                                          autopilot::recent_steering_samples(state),
                                          state.step.outputs.last_steering_cmd,
                                          tick.axis_valid,
                                          tick.axis,
                                          static_cast<double>(ctx.frame.input_steering),
                                          ctx.now,
                                          m.steering.sustained_gain};
  if (!sections::driver_takes_over(in, m.driver_detector)) return false;
  extend_driver_grace(state.decisions.recenter_grace_until, ctx.now + state.tuning.resume_recenter_grace_s);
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
bool wants_second_pass(bool maneuver_active, const gps::GpsStepOutput& r) {
  if (r.state == "RECHECK PLAYER") return true;
  if (maneuver_active) return false;
  return (r.lanes && r.junction_unresolved) || (r.state == "WAIT ROUTE" && r.lanes && r.speed_cap_ms == 0.0);
}

// The route follower's view of the static obstacle on the route: the verdict's outcome word, a
// label for a pass note (the object's id, else its category) and the distance (not a number when
// the verdict has none, which no pass check accepts).
gps::StaticObstacleNote static_obstacle_note(const CollisionVerdict& v) {
  gps::StaticObstacleNote note;
  note.state = std::string(scan_outcome_name(v.outcome));
  if (v.object_id) {
    note.label = *v.object_id;
  } else if (v.category) {
    note.label = std::string(guard::category_word(*v.category));
  }
  note.distance_m = v.distance_m.value_or(std::numeric_limits<double>::quiet_NaN());
  return note;
}

// What the follower is told of this tick. The keep-right hint of the service-stop planners is
// the trip section's to write (it does so every tick, before this section).
void hand_state_to_follower(AutopilotState& state, const StepContext& ctx) {
  GpsDriveMemory& g = state.gps;
  g.tuning = state.tuning;
  if (ctx.frame.game_process_id == 0) return;
  g.signals_enabled = ctx.features.auto_blinkers && state.tick_state.buttons_supported;
  g.traffic = ctx.traffic;
  // The desired speed, not the tick's cap: behind a slow vehicle the cap is that vehicle's
  // speed, and measured against it no vehicle would ever be slow enough to pass.
  g.reference_speed_ms = ctx.features.speed_control ? ctx.desired_speed : 0.0;
  g.wheelbase_m = state.step.steer_wheelbase_m;
  g.trailer_axle_m = state.step.steer_trailer_axle_m;
  g.recenter_hold_until = state.decisions.recenter_grace_until;
  // A copy, not a memory: a verdict that has gone takes its note with it, so a blocked obstacle
  // passed long ago cannot keep refusing lane changes.
  g.static_obstacle.reset();
  if (state.decisions.route_static_obstacle) g.static_obstacle = static_obstacle_note(*state.decisions.route_static_obstacle);
}

platform::Clock::Duration elapsed_since(const StepContext& ctx, platform::Clock::SteadyTime since) {
  return ctx.clock ? ctx.clock->steady_now() - since : platform::Clock::Duration{};
}

gps::GpsStepOutput run_follower_pass(AutopilotState& state, const StepContext& ctx,
                                     const shm::TelemetrySnapshot& copy) {
  gps::GpsStepInputs inputs;
  inputs.lane_changes_allowed = ctx.features.gps_lane_changes;
  inputs.vehicle_kind = std::string(gps_vehicle_kind(state));
  inputs.yaw_rate = state.step.gps_section.gps_yaw_rate;
  // Without a route follower the drive has nothing to go on.
  if (!state.gps_drive) return gps::GpsStepOutput::word_only(gps::words::kNoData);
  gps::GpsStepServices services;
  services.drive = state.gps_drive.get();
  services.open_process = state.gps_process_opener;
  services.builds = state.gps_builds;
  GpsDriveMemory* memory = copy.game_process_id != 0 ? &state.gps : nullptr;
  return gps::gps_drive::run_step(copy, inputs, memory, state.step.gps_section.lane_memory, ctx.now, services);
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

void take_gap_steering(GpsTick& tick, gps::GapSteering gap, double& path_cap, bool& provisional, bool& road_flag) {
  tick.lanes = std::move(gap.lanes);
  tick.t = gap.lane_t;
  path_cap = gap.cap_ms;
  provisional = false;
  road_flag = false;
  tick.active = true;
  tick.cmd = gap.steer;
  tick.status = "WAIT MATCH";
}

void run_caps_on_tick_path(AutopilotState& state, StepContext& ctx, GpsTick& tick, double cap, bool road_flag) {
  if (!tick.lanes) return;
  const std::vector<native::LaneCurve> lanes = *tick.lanes;  // the caps may not see the path change under them
  autopilot::speed_caps(state, ctx, tick, AdoptedPath{lanes, tick.t, cap, road_flag});
}

// The main GPS drive. False when the frame could not be read again (the step ends).
bool main_gps_drive(AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  GpsSectionMemory& m = state.step.gps_section;
  // Everything of the step up to the follower counts as its preparation in the slow-tick log.
  ctx.timings.pre_gps = elapsed_since(ctx, ctx.timings.started);
  hand_state_to_follower(state, ctx);
  const platform::Clock::SteadyTime run_started = ctx.clock ? ctx.clock->steady_now() : platform::Clock::SteadyTime{};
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
    again = wants_second_pass(state.gps.maneuver_active, r);
    adopt_result(tick, r, path_cap, provisional, road_flag);
    second_pass = pass == 1;
    if (!again) break;
  }

  // After a second look the remembered route may carry the truck over a gap in the live path or,
  // when the second pass found a firm path again, confirm that it merely continues the remembered
  // one. A first-pass path is the follower's own: read it as continuing the remembered route and
  // every plain tick would turn into "WAIT MATCH".
  bool path_from_cache = false;
  if (second_pass && again) {
    std::optional<std::span<const native::LaneCurve>> live;
    if (tick.lanes && !provisional) live = std::span<const native::LaneCurve>(*tick.lanes);
    if (auto gap = gps::route_gap::steer_through_gap(m.route_cache, copy, ctx.traffic, ctx.now, gps_vehicle_kind(state),
                                                     m.gps_yaw_rate, state.step.steer_wheelbase_m, live)) {
      take_gap_steering(tick, std::move(*gap), path_cap, provisional, road_flag);
      path_from_cache = true;
    }
  } else if (second_pass && tick.active && tick.lanes && !provisional) {
    if (auto cap = gps::route_gap::live_route_continues_cached(m.route_cache, copy, ctx.traffic, *tick.lanes, tick.t,
                                                               ctx.now)) {
      path_cap = *cap;
      tick.status = "WAIT MATCH";
      path_from_cache = true;
    }
  }
  if (!path_from_cache && ctx.v >= 2.0 && ctx.now >= m.next_route_hold_log_at && tick.lanes) {
    if (config::log_enabled(config::LogLevel::info)) {
      const gps::RouteGapDescription gap =
          gps::route_gap::describe_gap(m.route_cache, copy, ctx.traffic, *tick.lanes, tick.t, ctx.now);
      config::log_info(kGpsSectionLog, "GPS route hold evidence: frame {}; {}", copy.frame, gap.text());
    }
    m.next_route_hold_log_at = ctx.now + 1.0;
  }
  if (tick.lanes && provisional) {
    tick.lanes.reset();
    tick.status = "WAIT ROUTE";
  }
  run_caps_on_tick_path(state, ctx, tick, path_cap, road_flag);
  ctx.timings.path = elapsed_since(ctx, run_started);
  if (tick.status == "RECHECK PLAYER") tick.status = "NO PLAYER";

  // Route cache: filled from firm steering, kept over short losses of the live path.
  if (state.gps.maneuver_active) {
    gps::route_gap::forget_cached_route(m.route_cache);
  } else if ((tick.status == "GPS STEER" || tick.status == "RECENTER TURN") && tick.active && tick.lanes) {
    gps::route_gap::remember_live_route(m.route_cache, copy, ctx.traffic, *tick.lanes, tick.t, path_cap, ctx.now);
  } else if ((tick.status == "RECHECK" || tick.status == "NO LANE") && !tick.active) {
    if (auto gap = gps::route_gap::steer_through_gap(m.route_cache, copy, ctx.traffic, ctx.now, gps_vehicle_kind(state),
                                                     m.gps_yaw_rate, state.step.steer_wheelbase_m, std::nullopt)) {
      take_gap_steering(tick, std::move(*gap), path_cap, provisional, road_flag);
      run_caps_on_tick_path(state, ctx, tick, path_cap, road_flag);
    }
  } else if (!path_from_cache) {
    gps::route_gap::forget_cached_route(m.route_cache);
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

ArrivalReport arrival_report(const AutopilotState& state) {
  return state.arrival ? state.arrival->report() : ArrivalReport{};
}

// The last metres to the destination along the tracker's remembered path; the obstacle verdicts
// still watch that path, but the speed caps do not slow the stop.
void arrival_approach(AutopilotState& state, StepContext& ctx, GpsTick& tick) {
  const shm::TelemetrySnapshot& f = ctx.frame;
  tick.cmd = 0.0;
  if (state.arrival) {
    tick.cmd = state.arrival->steer(f, ctx.now, gps_vehicle_kind(state)).value_or(0.0);
    const std::span<const native::LaneCurve> path = state.arrival->destination_lanes();
    if (const auto near = autopilot::nearest_lane(path, f.pos_x, f.pos_z)) {
      const std::vector<native::LaneCurve> ahead(path.begin() + static_cast<std::ptrdiff_t>(near->index), path.end());
      autopilot::physical_obstacle_caps(state, ctx, tick, ahead, near->t);
    }
  }
  state.gps.signal_side.reset();
  tick.status = std::string(gps::words::kGpsSteer);
  tick.active = true;
}

// A short bend from the truck to the stop's entry, for a slow truck facing a near target.
std::optional<native::LaneCurve> synthetic_pull_in_lane(const shm::TelemetrySnapshot& f, double v,
                                                        const PullInTarget& target, shm::Vec2 forward) {
  const double dx = target.x - f.pos_x;
  const double dz = target.z - f.pos_z;
  const double d = std::hypot(dx, dz);
  if (!(d >= 8.0 && d <= 32.0)) return std::nullopt;
  if (!(target.lateral_m >= -3.0 && target.lateral_m <= 14.0)) return std::nullopt;
  const double facing = (forward.x * dx + forward.z * dz) / std::max(d, 0.001);
  if (!(facing >= 0.5) || !(v <= 6.5)) return std::nullopt;
  const double ex = 0.55 * forward.x + 0.45 * dx / d;
  const double ez = 0.55 * forward.z + 0.45 * dz / d;
  const double e = std::max(std::hypot(ex, ez), 0.001);
  native::LaneCurve lane;
  lane.geometry.start = {f.pos_x, f.pos_z};
  lane.geometry.end = {target.x, target.z};
  lane.geometry.start_handle = {forward.x * 0.85 * d, forward.z * 0.85 * d};
  lane.geometry.end_handle = {0.85 * d * ex / e, 0.85 * d * ez / e};
  const double y = static_cast<double>(f.pos_y);
  lane.geometry.height = shm::LaneHeight{y, y, 0.0, 0.0};
  lane.length = d;
  return lane;
}

bool contains_fh_2024(std::string_view truck_id) {
  std::string lower(truck_id);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find("fh_2024") != std::string::npos;
}

// Steering into the service stop the trip section chose. False when no usable path was found:
// the main GPS drive steers then.
bool pull_in_steering(AutopilotState& state, StepContext& ctx, GpsTick& tick, const PullInTarget& target) {
  GpsSectionMemory& m = state.step.gps_section;
  const shm::TelemetrySnapshot& f = ctx.frame;
  auto opened = state.gps_process_opener ? state.gps_process_opener(f.game_process_id)
                                         : gps::open_game_for_reading(f.game_process_id);
  if (!opened || !*opened) return false;
  std::unique_ptr<native::NativeRead> process = std::move(*opened);

  const double h = static_cast<double>(f.heading) * 2.0 * std::numbers::pi;
  const shm::Vec2 forward{-std::sin(h), -std::cos(h)};
  std::vector<native::LaneCurve> candidates;
  bool synthetic = false;
  if (!target.no_junction_match) {
    if (auto match = native::itinerary::match_junction_lanes(*process, target.item, f.pos_x, f.pos_z, forward, target.x,
                                                             target.z, &m.pull_in_junctions)) {
      candidates = std::move(match->lanes);
    }
  }
  const double nav = static_cast<double>(f.nav_distance_m);
  if (candidates.empty() && std::isfinite(nav) && nav > 10.0) {
    const native::GameBuilds& builds = state.gps_builds ? *state.gps_builds : native::installed_game_builds();
    if (auto verified = native::verify_game_build(*process, f.game_id, builds)) {
      if (auto match = native::itinerary::match_route_junction_lanes(
              *process, verified->module_base, *verified->build, nav, f.pos_x, f.pos_z, forward, target.x, target.z,
              &m.pull_in_route, &m.pull_in_junctions)) {
        candidates = std::move(match->lanes);
      }
    }
  }
  if (candidates.empty()) {
    if (auto lane = synthetic_pull_in_lane(f, ctx.v, target, forward)) {
      candidates.push_back(std::move(*lane));
      synthetic = true;
    }
  }
  if (candidates.empty()) return false;
  const auto near = autopilot::nearest_lane(candidates, f.pos_x, f.pos_z);
  if (!near) return false;
  std::vector<native::LaneCurve> path(candidates.begin() + static_cast<std::ptrdiff_t>(near->index), candidates.end());

  gps::SteerContext context;
  context.yaw_rate = m.gps_yaw_rate;
  context.swing_length_m = 0;
  context.wheelbase_m = state.step.steer_wheelbase_m;
  context.trailer_axle_m = state.step.steer_trailer_axle_m;
  context.car_mode = state.identification.vehicle_profile == config::VehicleProfile::car;
  context.path_complete = true;
  context.fh_2024_mode = contains_fh_2024(f.truck_id);
  context.junction_hold = false;
  const auto steered = gps::gps_drive::steer_along_lanes(path, near->t, f.pos_x, f.pos_z, f.heading, ctx.v, 0.0,
                                                         context, state.tuning);
  if (!steered) return false;
  if (synthetic) {
    // A made-up bend knows nothing of the road: not past a light, and only over a clear scan.
    if (ctx.light) return false;
    const RigTelemetryScope scope = guard::telemetry_scope(f);
    const CollisionVerdict v = state.neighbours.guard ? state.neighbours.guard->physical_scan_step(scope, path, near->t, ctx.now, 0.0)
                                           : NoCollisionGuard{}.physical_scan_step(scope, path, near->t, ctx.now, 0.0);
    if (v.outcome != ScanOutcome::Clear) return false;
  }

  process.reset();
  gps::route_gap::forget_cached_route(m.route_cache);
  state.gps.reset();
  tick.lanes = std::move(path);
  tick.t = near->t;
  run_caps_on_tick_path(state, ctx, tick, std::numeric_limits<double>::infinity(), false);
  if (!tick.indicator) tick.indicator = target.lateral_m < -6.0 ? "l" : "r";
  tick.status = target.word;
  tick.active = true;
  tick.cmd = steered->steer;
  return true;
}

void append_trace(AutopilotState& state, const StepContext& ctx, const GpsTick& tick) {
  const shm::TelemetrySnapshot& f = ctx.frame;
  SteerTraceRecord r;
  r.mode = tick.active ? 1 : 0;
  r.gps_command = tick.cmd;
  r.output = state.step.outputs.last_steering_cmd.value_or(state.step.steer_output);
  r.wheel_valid = tick.axis_valid ? 1 : 0;
  r.wheel_axis = tick.axis;
  r.time = round_trace(ctx.now, 0.01);
  r.speed = round_trace(ctx.v, 0.01);
  r.input_steering = round_trace(static_cast<double>(f.input_steering), 0.0001);
  r.eff_steering = static_cast<double>(f.eff_steering);
  r.yaw_rate_filtered = round_trace(state.step.outputs.yaw_rate, 0.0001);
  r.last_throttle = state.step.outputs.throttle_history.empty() ? 0.0 : state.step.outputs.throttle_history.back();
  auto& trace = state.step.gps_section.steer_trace;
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

std::optional<NearestLane> nearest_lane(std::span<const native::LaneCurve> lanes, double x, double z) {
  std::optional<NearestLane> best;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const auto t = shm::lane_curve_nearest_param(lanes[i].geometry, x, z);
    if (!t) continue;
    const auto p = shm::lane_curve_point(lanes[i].geometry, *t, 0.0);
    if (!p) continue;
    const double d = std::hypot(p->x - x, p->z - z);
    // Total order: a NaN distance never beats a number, and equal distances keep the earlier lane.
    if (!best || std::strong_order(d, best->distance) < 0) best = NearestLane{d, *t, i};
  }
  return best;
}

void switch_gps_drive_off(AutopilotState& state) {
  GpsSectionMemory& m = state.step.gps_section;
  state.gps.reset();
  gps::route_gap::forget_cached_route(m.route_cache);
  m.gps_yaw_rate.reset();
  m.steering.transient_hold.reset();
  m.steering.overshoot_since.reset();
  m.steering.unsettled_at.reset();
  m.steering.steer_trim = 0;
  m.steering.last_echo_at = SteerOutputMemory::kNever;
  m.steering.reversal_guard_at = SteerOutputMemory::kNever;
  m.steer_trace.clear();
  m.steering.last_reversal_side = 0;
  m.indicator_request.reset();
  m.gps_word = "OFF";
  state.gps.status = m.gps_word;
  state.stop_wheel();
}

SectionResult gps_drive(AutopilotState& state, StepContext& ctx) {
  GpsSectionMemory& m = state.step.gps_section;
  m.indicator_request.reset();
  // The preview shows this tick's path: a tick that samples none shows none.
  m.preview_geometry.reset();
  if (!ctx.features.gps_drive) {
    autopilot::switch_gps_drive_off(state);
    return SectionResult::go_on();
  }
  GpsTick tick;
  ctx.gps_tick = &tick;
  const ArrivalReport progress = arrival_report(state);
  tick.arrived = progress.arrived;
  tick.finishing = progress.finishing;

  if (!gps_telemetry_present(ctx.frame)) {
    tick.status = std::string(gps::words::kNoData);
  } else {
    seed_gps_steering(state, ctx.frame);
    read_gps_wheel(state, ctx.frame, tick);
    if (!driver_takes_over(state, ctx, tick)) {
      filter_gps_yaw(m, ctx.frame, ctx.dt);
      if (ctx.features.gps_arrival_stop && (progress.arrived || progress.finishing) && !ctx.pull_in) {
        arrival_approach(state, ctx, tick);
      } else if (!(ctx.pull_in && ctx.frame.game_process_id != 0 && pull_in_steering(state, ctx, tick, *ctx.pull_in)) &&
                 !main_gps_drive(state, ctx, tick)) {
        return SectionResult::end({}, false);
      }
    }
  }
  append_trace(state, ctx, tick);

  autopilot::gps_steering_output(state, ctx, tick);
  if (auto r = autopilot::coach_bus_stop(state, ctx); r.ends()) return r;
  autopilot::service_stop_approaches(ctx);
  m.indicator_request = tick.indicator;
  if (sections::steering_needs_fallbacks(tick)) {
    autopilot::gps_steering_fallbacks(state, ctx, tick);
  } else {
    autopilot::gps_turn_indicators(state, ctx);
  }
  autopilot::gps_steering_finish(state, ctx, tick);
  autopilot::watch_blocked_detour(state, ctx);

  ctx.gps_steer = tick.out;
  ctx.flags.gps_word_override = tick.word_override.has_value();
  m.gps_word = published_word(ctx, tick);
  state.gps.status = m.gps_word;
  return SectionResult::go_on();
}

}  // namespace autopilot
}  // namespace drovara::drive
