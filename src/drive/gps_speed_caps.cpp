// The speed limits of the lane path the GPS drive follows this tick: curves and junctions, the
// cross-traffic decision, vehicles met inside junctions or lane changes, stationary vehicles on
// the path and the obstacle verdicts. Only ever lowers the tick's cap.

#include <algorithm>
#include <cmath>
#include <string_view>

#include "config/logging.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/gps_section.hpp"
#include "gps/cross_traffic.hpp"
#include "gps/curve_caps.hpp"
#include "gps/route_preview.hpp"
#include "native/follow_lead.hpp"
#include "util/plane_math.hpp"

namespace drovara::drive {
namespace {

constexpr std::string_view kCapsLog = "drovara_drive::autopilot";

using native::awareness::FollowGaps;

// The candidate speed with the word that names it; NaN never replaces it.
struct CapCandidate {
  double speed;
  std::string_view reason;
  void lower(double s, std::string_view why) {
    if (s < speed) {
      speed = s;
      reason = why;
    }
  }
};

void raise_caps_demand(double& demand, double term) {
  if (term > demand) demand = term;
}

// The rig's reach behind the head (T) and, for a long rigid vehicle, the head's overhang (E).
struct RigExtension {
  double t = 0;
  double e = 0;
  double f = 0;
};

RigExtension rig_extension(const native::TrafficSnapshot& traffic, double wheelbase_m) {
  RigExtension r;
  const auto& view = traffic.lane_view;
  r.t = native::trailers_reach_or_zero(view);
  const double h = view && view->head_length_known ? std::max(0.85 * (view->head_length - 9.0), 0.0) : 0.0;
  r.e = wheelbase_m > 4.5 ? h : 0.0;
  r.f = std::max(r.t, r.e);
  if (std::isnan(r.f)) r.f = r.t;
  return r;
}

void log_caps_crossing(const std::optional<gps::CrossingResult>& published, const StepContext& ctx) {
  const std::string decision = published ? "Some(" + gps::crossing_text(*published) + ")" : "None";
  const auto& message = ctx.traffic.message;
  const std::string snapshot = message ? "Some(\"" + *message + "\")" : "None";
  config::log_info(kCapsLog, "GPS crossing decision: {}; speed {:.2f} m/s; traffic snapshot {}", decision, ctx.v,
                   snapshot);
}

void publish_caps_crossing(AutopilotState& state, const StepContext& ctx, const std::optional<gps::CrossingResult>& result) {
  GpsSectionMemory& m = state.gps_section;
  bool due = false;
  if (result) {
    due = !state.last_crossing || ctx.now >= m.next_crossing_log_at;
    state.last_crossing = result;
    m.crossing_hold_until = ctx.now + 0.3;
  } else if (ctx.now < m.crossing_hold_until) {
    due = state.last_crossing && ctx.now >= m.next_crossing_log_at;
  } else if (state.last_crossing) {
    state.last_crossing.reset();
    due = true;
  }
  if (!due) return;
  log_caps_crossing(state.last_crossing, ctx);
  m.next_crossing_log_at = ctx.now + 2.0;
}

// A stand-alone snapshot holding one standing vehicle d metres ahead on the path.
native::TrafficSnapshot stationary_snapshot(const native::TrafficSnapshot& tick, const shm::TelemetrySnapshot& f, double d) {
  native::TrafficSnapshot s;
  s.status = "available";
  s.g_meter.source = 2;
  s.lane_view = tick.lane_view;
  native::TrafficVehicle car;
  car.id = "stationary";
  car.path_distance = d;
  car.ahead_m = d;
  car.distance_m = d;
  car.chain_extent = 0.0;
  car.x = f.pos_x;
  car.z = f.pos_z;
  car.speed_known = car.chain_complete = car.same_lane = car.in_path = car.parked = true;
  s.vehicles = std::vector<native::TrafficVehicle>{car};
  return s;
}

bool lane_in_junction(std::span<const native::LaneCurve> lanes) {
  if (lanes.empty()) return false;
  return !lanes[0].tag.empty() || lanes[0].junction || (lanes.size() > 1 && lanes[1].junction);
}

}  // namespace

namespace autopilot {

void speed_caps(AutopilotState& state, StepContext& ctx, GpsTick& tick, const AdoptedPath& path) {
  GpsSectionMemory& m = state.gps_section;
  const shm::TelemetrySnapshot& f = ctx.frame;
  const config::Features& fe = ctx.features;
  const auto lanes = path.lanes;
  const double t = path.t;
  const double v = ctx.v;
  tick.caps_ran = true;

  m.road_flag_ahead = path.road_flag;
  ctx.flags.path_in_junction = lane_in_junction(lanes);
  if (fe.gps_arrival_stop && state.arrival) state.arrival->capture_path(f, lanes, t, ctx.now);
  if (fe.auto_blinkers) tick.indicator = gps::gps_drive::turn_side_ahead(lanes, t, v);

  const double incoming_cap = ctx.cap;
  physical_obstacle_caps(state, ctx, tick, lanes, t);

  const double offset = state.gps.maneuver_active ? state.gps.maneuver_offset_m : 0.0;
  m.preview_geometry = gps::gps_drive::sample_preview_points(lanes, t, offset);

  if (!fe.speed_control) return;
  const double steer_out = std::fabs(state.step.steer_output);
  if (steer_out >= 0.025 && steer_out <= 0.045) {
    ctx.flags.aligned_straight = gps::gps_drive::is_aligned_straight_ahead(lanes, t, f.pos_x, f.pos_z, f.heading, v);
  }

  const RigExtension rig = rig_extension(ctx.traffic, state.step.steer_wheelbase_m);
  std::optional<GMeterReading> gmeter;
  if (ctx.traffic.g_meter.source != 2) gmeter = ctx.traffic.g_meter;
  const HandlingEnvelope env = handling_envelope(f, VehicleKind{ctx.coach, state.identification.vehicle_profile == config::VehicleProfile::car},
                                                 gmeter, rig.f, state.step.stability_factor);
  state.step.dynamic_curve_lat = env.dynamic_curve_lat;
  const double user_lat = state.settings.curve_lat_accel;
  const double lat = autopilot::curve_lateral_limit(env.dynamic_curve_lat, user_lat);

  CapCandidate cand{path.cap, "junction_approach"};
  if (fe.curve_speed) {
    const double floor = ctx.coach ? 0.0 : (state.settings.curve_min_kmh > 0 ? state.settings.curve_min_kmh / 3.6 : 0.0);
    const double c1 = gps::gps_drive::curve_speed_cap(lanes, t, v, lat, rig.t, false, floor, ctx.coach, env.entry_decel,
                                                      env.second_decel);
    const double c2 = rig.e > 0 ? gps::gps_drive::curve_speed_cap(lanes, t, v, lat, rig.f, true, 0.0, ctx.coach,
                                                                  env.entry_decel, env.second_decel)
                                : std::numeric_limits<double>::infinity();
    const double g = util::min_keeping_first(c1, c2);
    if (incoming_cap > g && std::isfinite(g)) state.step.curve_cap_ms = std::min(state.step.curve_cap_ms, g);
    if (path.cap > g) cand = {g, "curve_speed"};
  } else if (!ctx.coach) {
    const double a1 = autopilot::curve_lateral_limit(std::min(4.2, std::max(2.1, 0.9 * lat)), user_lat);
    const double a2 = autopilot::curve_lateral_limit(std::min(4.2, std::max(2.1, 0.88 * lat)), user_lat);
    const double k = util::min_keeping_first(
        gps::gps_drive::curve_speed_cap(lanes, t, v, a1, rig.f, true, 0.0, false, env.entry_decel, env.second_decel),
        gps::gps_drive::lane_curvature_cap(lanes, t, v, rig.f, lat, a2, env.entry_decel, env.second_decel));
    if (path.cap > k) cand.speed = k;
  }

  const auto crossing = gps::cross_traffic::update_crossing(
      state.crossing, ctx.traffic, lanes, t, f, ctx.now, util::min_keeping_first(incoming_cap, cand.speed),
      state.step.outputs.last_throttle_cmd, state.step.outputs.last_brake_cmd);
  publish_caps_crossing(state, ctx, crossing);

  const FollowGaps gaps = autopilot::follow_gaps(state.settings, ctx.coach);
  if ((!lanes.empty() && !lanes[0].tag.empty()) || state.gps.maneuver_active) {
    const auto lead = native::awareness::follow_lead_vehicle(ctx.traffic, gaps, v);
    if (lead.brake > 0 || lead.slow_lead) {
      cand.lower(lead.target_speed, "npc_follow");
      raise_caps_demand(ctx.brake_demand, lead.brake);
      if (lead.brake > 0) ctx.flags.gps_speed_hold = true;
    }
  }

  if (ctx.traffic.parked && !ctx.traffic.parked->empty()) {
    const double clearance = ctx.traffic.lane_view ? ctx.traffic.lane_view->half_width + 0.2 : 1.4 + 0.2;
    const auto hit = native::awareness::check_path_against_traffic(*ctx.traffic.parked, lanes, t, offset, clearance, 120.0);
    if (hit.hit) {
      const auto standing = native::awareness::follow_lead_vehicle(stationary_snapshot(ctx.traffic, f, hit.distance), gaps, v);
      cand.lower(standing.target_speed, "physical_obstacle");
      raise_caps_demand(ctx.brake_demand, standing.brake);
      if (standing.brake > 0) ctx.flags.gps_speed_hold = true;
      if (standing.target_speed <= 0.5) {
        ctx.flags.stop_requested = true;
        if (v < 0.5) raise_caps_demand(ctx.brake_demand, 0.4);
        if (!tick.word_override) tick.word_override = "OBSTACLE STOP";
      }
    }
  }

  if (crossing) {
    if (crossing->cap_ms < cand.speed) cand.reason = "cross_traffic";
    tick.word_override = crossing->state;
    raise_caps_demand(ctx.brake_demand, crossing->brake);
    if (crossing->cap_ms <= 0.5) ctx.flags.stop_requested = true;
    if (crossing->brake > 0) ctx.flags.gps_speed_hold = true;
    cand.speed = util::min_keeping_first(cand.speed, crossing->cap_ms);
  }

  ctx.lower_cap(cand.speed, cand.reason);
  const double term = 0.18 * (v - cand.speed);
  raise_caps_demand(ctx.brake_demand, std::isfinite(term) ? std::clamp(term, 0.0, 0.6) : 0.0);
}

}  // namespace autopilot
}  // namespace drovara::drive
