// The speed limits of the lane path the GPS drive follows this tick: curves and junctions, the
// cross-traffic decision, vehicles met inside junctions or lane changes, stationary vehicles on
// the path and the obstacle verdicts. Only ever lowers the tick's cap.

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "config/logging.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/brake_response.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/gps_section.hpp"
#include "drive/step_sections.hpp"
#include "gps/cross_traffic.hpp"
#include "gps/curve_caps.hpp"
#include "gps/route_preview.hpp"
#include "native/follow_lead.hpp"
#include "util/plane_math.hpp"

namespace drovara::drive {
namespace sections {
namespace {

// Each tick the glue first lets the arrival capture the path and applies the obstacle verdicts,
// then copies tick and controller state into one input struct, runs the caps on it and writes the
// results back. The caps carry one candidate speed and the word naming it through curves, the
// followed vehicle, standing vehicles and the crossing, while brake demands, holds and stop
// requests gather in a separate speed request. The crossing decision, its hold and its log time
// live in SpeedCapsMemory between ticks. The request touches the tick only at the final apply.
constexpr std::string_view kCapsLog = "drovara_drive::autopilot";
// The path's lowest cap asks for at most this share of the brakes' full deceleration.
constexpr double kCandidateBrakeLimit = 0.6;

using native::awareness::FollowGaps;

// The candidate speed with the word that names it; NaN never replaces it.
struct CapCandidate {
  double speed;
  std::string_view reason;
  // The comparison is strict, so on a tie the earlier word stays and the order of the calls
  // decides which cause is named.
  void lower(double s, std::string_view why) {
    if (s < speed) {
      speed = s;
      reason = why;
    }
  }
};

// The rig's reach behind the head (T) and, for a long rigid vehicle, the head's overhang (E).
struct RigExtension {
  double t = 0;
  double e = 0;
  // The larger of the two reaches; the handling envelope and the searches beyond the plain trailer
  // one use it.
  double f = 0;
};

RigExtension rig_extension(const native::TrafficSnapshot& traffic, double wheelbase_m) {
  RigExtension r;
  const auto& view = traffic.lane_view;
  r.t = native::trailers_reach_or_zero(view);
  // Only head length beyond 9 m counts, at 85 percent: 11 m gives 0.85 * 2 = 1.7 m. A shorter
  // head, an unknown length or a missing lane view gives 0.
  const double h = view && view->head_length_known ? std::max(0.85 * (view->head_length - 9.0), 0.0) : 0.0;
  r.e = wheelbase_m > 4.5 ? h : 0.0;
  r.f = std::max(r.t, r.e);
  if (std::isnan(r.f)) r.f = r.t;
  return r;
}

std::string crossing_line(const std::optional<gps::CrossingResult>& published, const SpeedCapsInputs& in) {
  const std::string decision = published ? "Some(" + gps::crossing_text(*published) + ")" : "None";
  const auto& message = in.traffic.message;
  const std::string snapshot = message ? "Some(\"" + *message + "\")" : "None";
  return fmt::format("GPS crossing decision: {}; speed {:.2f} m/s; traffic snapshot {}", decision, in.v, snapshot);
}

// The crossing verdict stays published for 0.3 s after the decision that made it.
void publish_caps_crossing(const SpeedCapsInputs& in, SpeedCapsMemory& m, SpeedCapsOutput& out,
                           const std::optional<gps::CrossingResult>& result) {
  bool due = false;
  out.last_crossing = in.last_crossing;
  // A verdict that follows none is logged at once; while one stays published, lines come at least
  // 2 s apart.
  if (result) {
    due = !in.last_crossing || in.now >= m.next_crossing_log_at;
    out.last_crossing = result;
    m.crossing_hold_until = in.now + 0.3;
  } else if (in.now < m.crossing_hold_until) {
    due = in.last_crossing && in.now >= m.next_crossing_log_at;
  } else if (in.last_crossing) {
    // The hold has run out without a new decision, so the verdict is withdrawn. That change is
    // logged whatever the 2 s spacing says: a decision last made at 10.0 s is gone on the first
    // tick from 10.3 s.
    out.last_crossing.reset();
    due = true;
  }
  if (!due) return;
  out.log_line = crossing_line(out.last_crossing, in);
  m.next_crossing_log_at = in.now + 2.0;
}

// A stand-alone snapshot holding one standing vehicle d metres ahead on the path.
native::TrafficSnapshot stationary_snapshot(const native::TrafficSnapshot& tick, const shm::TelemetrySnapshot& f, double d) {
  native::TrafficSnapshot s;
  s.status = "available";
  // The same source value that the speed caps treat as having no G-meter reading.
  s.g_meter.source = 2;
  s.lane_view = tick.lane_view;
  native::TrafficVehicle car;
  car.id = "stationary";
  car.path_distance = d;
  car.ahead_m = d;
  car.distance_m = d;
  car.chain_extent = 0.0;
  // The position is the truck's own; how far ahead the vehicle stands is carried by the distance
  // fields above.
  car.x = f.pos_x;
  car.z = f.pos_z;
  car.speed_known = car.chain_complete = car.same_lane = car.in_path = car.parked = true;
  s.vehicles = std::vector<native::TrafficVehicle>{car};
  return s;
}

bool lane_in_junction(std::span<const native::LaneCurve> lanes) {
  if (lanes.empty()) return false;
  // The second lane counts too, so the flag rises while the truck is still on the lane before the
  // junction.
  return !lanes[0].tag.empty() || lanes[0].junction || (lanes.size() > 1 && lanes[1].junction);
}

}  // namespace

SpeedCapsOutput speed_caps(const SpeedCapsInputs& in, SpeedCapsMemory& m, const config::Settings& settings) {
  SpeedCapsOutput out;
  const shm::TelemetrySnapshot& f = in.frame;
  const config::Features& fe = in.features;
  const auto lanes = in.lanes;
  const double t = in.t;
  const double v = in.v;
  // Both values are handed through up front because the caller writes them back unconditionally;
  // without this, the early return below would wipe the tick's curve cap and the published
  // crossing.
  out.curve_cap_ms = in.curve_cap_ms;
  out.last_crossing = in.last_crossing;

  out.path_in_junction = lane_in_junction(lanes);
  if (fe.auto_blinkers) {
    // Tells the caller that an empty indicator is a decision to signal nothing, not a feature that
    // is switched off.
    out.indicator_asked = true;
    out.indicator = gps::gps_drive::turn_side_ahead(lanes, t, v);
  }

  const double offset = in.maneuver_active ? in.maneuver_offset_m : 0.0;
  out.preview_geometry = gps::gps_drive::sample_preview_points(lanes, t, offset);

  if (!fe.speed_control) return out;
  const double steer_out = std::fabs(in.steer_output);
  // Outside this band the answer stays empty and the caller leaves its flag as it was.
  if (steer_out >= 0.025 && steer_out <= 0.045) {
    out.aligned_straight = gps::gps_drive::is_aligned_straight_ahead(lanes, t, f.pos_x, f.pos_z, f.heading, v);
  }

  const RigExtension rig = rig_extension(in.traffic, in.wheelbase_m);
  std::optional<GMeterReading> gmeter;
  if (in.traffic.g_meter.source != 2) gmeter = in.traffic.g_meter;
  const HandlingEnvelope env = autopilot::handling_envelope(f, VehicleKind{in.coach, in.car}, gmeter, rig.f, in.stability_factor);
  out.dynamic_curve_lat = env.dynamic_curve_lat;
  const double user_lat = settings.curve_lat_accel;
  const double lat = autopilot::curve_lateral_limit(env.dynamic_curve_lat, user_lat);

  // The junction approach cap opens the contest, so a later limit has to be lower to take over;
  // with no such cap it starts at infinity.
  CapCandidate cand{in.path_cap, "junction_approach"};
  if (fe.curve_speed) {
    // The setting is in km/h: 36 becomes 10 m/s. A coach, or a setting of zero or less, gets no
    // floor.
    const double floor = in.coach ? 0.0 : (settings.curve_min_kmh > 0 ? settings.curve_min_kmh / 3.6 : 0.0);
    const double c1 = gps::gps_drive::curve_speed_cap(lanes, t, v, lat, rig.t, false, floor, in.coach, env.entry_decel,
                                                      env.second_decel);
    // The second search runs only for a rig with head overhang and passes no floor, so the lower
    // of the two results can lie under the configured minimum.
    const double c2 = rig.e > 0 ? gps::gps_drive::curve_speed_cap(lanes, t, v, lat, rig.f, true, 0.0, in.coach,
                                                                  env.entry_decel, env.second_decel)
                                : std::numeric_limits<double>::infinity();
    const double g = util::min_keeping_first(c1, c2);
    // Recorded only when the curve is finite and tighter than the cap the tick arrived with, and
    // never above an earlier curve cap.
    if (in.incoming_cap > g && std::isfinite(g)) out.curve_cap_ms = std::min(out.curve_cap_ms, g);
    if (in.path_cap > g) cand = {g, "curve_speed"};
  } else if (!in.coach) {
    // Before the user's limit applies, the share is kept within 2.1 to 4.2: a lateral limit of 3.0
    // gives 2.7 here and 2.64 below, 2.0 is raised to 2.1 and 5.0 is cut to 4.2.
    const double a1 = autopilot::curve_lateral_limit(std::min(4.2, std::max(2.1, 0.9 * lat)), user_lat);
    const double a2 = autopilot::curve_lateral_limit(std::min(4.2, std::max(2.1, 0.88 * lat)), user_lat);
    const double k = util::min_keeping_first(
        gps::gps_drive::curve_speed_cap(lanes, t, v, a1, rig.f, true, 0.0, false, env.entry_decel, env.second_decel),
        gps::gps_drive::lane_curvature_cap(lanes, t, v, rig.f, lat, a2, env.entry_decel, env.second_decel));
    if (in.path_cap > k) cand.speed = k;
  }

  // Runs after the curve caps because it takes the lowest speed known so far, and before the
  // vehicle checks, whose limits it does not see.
  const auto crossing = gps::cross_traffic::update_crossing(m.crossing, in.traffic, lanes, t, f, in.now,
                                                            util::min_keeping_first(in.incoming_cap, cand.speed),
                                                            in.last_throttle_cmd, in.last_brake_cmd);
  // The hold affects only what is published; the caps below use this tick's own decision.
  publish_caps_crossing(in, m, out, crossing);

  const FollowGaps gaps = autopilot::follow_gaps(settings, in.coach);
  // Vehicles ahead are followed here only on a tagged first lane or during a lane change.
  if ((!lanes.empty() && !lanes[0].tag.empty()) || in.maneuver_active) {
    const auto lead = native::awareness::follow_lead_vehicle(in.traffic, gaps, v, autopilot::standing_plan(in.passing));
    if (lead.brake > 0 || lead.slow_lead) {
      cand.lower(lead.target_speed, "npc_follow");
      out.speed.demand_brake(lead.brake);
      if (lead.brake > 0) out.speed.gps_speed_hold = true;
    }
  }

  if (in.traffic.parked && !in.traffic.parked->empty()) {
    // Half the truck's width plus 0.2 m, or 1.6 m in total when no lane view gives the width.
    const double clearance = in.traffic.lane_view ? in.traffic.lane_view->half_width + 0.2 : 1.4 + 0.2;
    const auto hit = native::awareness::check_path_against_traffic(*in.traffic.parked, lanes, t, offset, clearance,
                                                                  native::awareness::standing_lookahead_m(v));
    if (hit.hit) {
      // The hit is replayed as a scene with a single vehicle, so the follow law used above also
      // sets the speed for it, with the same gaps.
      const auto standing = native::awareness::follow_lead_vehicle(stationary_snapshot(in.traffic, f, hit.distance),
                                                                   gaps, v, autopilot::standing_plan(in.passing));
      cand.lower(standing.target_speed, "physical_obstacle");
      out.speed.demand_brake(standing.brake);
      if (standing.brake > 0) out.speed.gps_speed_hold = true;
      if (standing.target_speed <= 0.5) {
        out.speed.stop_requested = true;
        // Below 0.5 m/s a brake demand of 0.4 is added to keep the truck standing.
        if (v < 0.5) out.speed.demand_brake(0.4);
        if (!in.word_override) out.word_override = "OBSTACLE STOP";
      }
    }
  }

  if (crossing) {
    // The word must be chosen before the speed is lowered further down, since the test compares
    // against the old candidate.
    if (crossing->cap_ms < cand.speed) cand.reason = "cross_traffic";
    // Replaces an obstacle word set just above, and the tick's own word once the caller applies
    // it.
    out.word_override = crossing->state;
    out.speed.demand_brake(crossing->brake);
    if (crossing->cap_ms <= 0.5) out.speed.stop_requested = true;
    if (crossing->brake > 0) out.speed.gps_speed_hold = true;
    cand.speed = util::min_keeping_first(cand.speed, crossing->cap_ms);
  }

  out.speed.lower_cap(cand.speed, cand.reason);
  out.speed.demand_decel(braking::overspeed_decel(v, cand.speed, kCandidateBrakeLimit));
  return out;
}

}  // namespace sections

namespace autopilot {

void speed_caps(AutopilotState& state, StepContext& ctx, GpsTick& tick, const AdoptedPath& path) {
  GpsSectionMemory& m = state.step.gps_section;
  tick.caps_ran = true;
  m.road_flag_ahead = path.road_flag;
  if (ctx.features.gps_arrival_stop && state.arrival) state.arrival->capture_path(ctx.frame, path.lanes, path.t, ctx.now);
  // Taken before the obstacle verdicts can lower the cap, so curves and crossing are judged
  // against the cap the tick came in with.
  const double incoming_cap = ctx.cap;
  physical_obstacle_caps(state, ctx, tick, path.lanes, path.t);

  sections::SpeedCapsInputs in{ctx.frame, ctx.traffic};
  in.lanes = path.lanes;
  in.t = path.t;
  in.path_cap = path.cap;
  in.road_flag = path.road_flag;
  in.now = ctx.now;
  in.v = ctx.v;
  in.features = ctx.features;
  in.coach = ctx.coach;
  in.car = state.identification.vehicle_profile == config::VehicleProfile::car;
  in.incoming_cap = incoming_cap;
  // Read after the obstacle verdicts, so a word they set keeps the standing-vehicle check from
  // writing its own.
  in.word_override = tick.word_override.has_value();
  in.maneuver_active = state.gps.maneuver_active;
  // The reason alone is not enough; it counts only while the lane change is running.
  in.passing = state.gps.maneuver_active && state.gps.lane_reason == "pass";
  in.maneuver_offset_m = state.gps.maneuver_offset_m;
  in.steer_output = state.step.steer_output;
  in.wheelbase_m = state.step.steer_wheelbase_m;
  in.stability_factor = state.step.stability_factor;
  in.curve_cap_ms = state.step.curve_cap_ms;
  in.last_throttle_cmd = state.step.outputs.last_throttle_cmd;
  in.last_brake_cmd = state.step.outputs.last_brake_cmd;
  in.last_crossing = state.last_crossing;
  sections::SpeedCapsOutput out = sections::speed_caps(in, m.speed_caps, state.settings);

  ctx.flags.path_in_junction = out.path_in_junction;
  if (out.indicator_asked) tick.indicator = out.indicator;
  m.preview_geometry = std::move(out.preview_geometry);
  if (out.aligned_straight) ctx.flags.aligned_straight = *out.aligned_straight;
  if (out.dynamic_curve_lat) state.step.dynamic_curve_lat = *out.dynamic_curve_lat;
  state.step.curve_cap_ms = out.curve_cap_ms;
  state.last_crossing = std::move(out.last_crossing);
  if (out.log_line) config::log_info(sections::kCapsLog, "{}", *out.log_line);
  if (out.word_override) tick.word_override = std::move(out.word_override);
  apply(out.speed, ctx);
}

}  // namespace autopilot
}  // namespace drovara::drive
