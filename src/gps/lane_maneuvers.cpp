#include "gps/lane_maneuvers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "gps/cross_traffic.hpp"
#include "gps/lane_path_drive.hpp"
#include "gps/steering_law.hpp"
#include "native/checked_address.hpp"
#include "native/lane_geometry.hpp"
#include "native/route_connect.hpp"

namespace drovara::gps::lane_maneuvers {

namespace {

constexpr double kTurnDot = 0.94;       // about 20 degrees between steps
constexpr double kPieceStepM = 3.0;          // path pieces
constexpr double kMinChordM = 0.001;
constexpr double kHeightBandM = 4.0;    // a body this far above or below every sample is elsewhere
constexpr double kVerticalLookS = 8.0;  // the body's climb counted over this long
constexpr double kWindowS = 8.0;        // corridor windows are looked for this far ahead
constexpr double kLaneWidthLow = 2.7, kLaneWidthHigh = 5.1;
// The look-behind of a lane change: how far back the target lane is watched, how long the truck
// may stay in it after the change before it moves at a faster vehicle's speed or is back in its
// lane (a pass takes about this long), and the time a driver behind keeps in hand on top.
constexpr double kLookBehindM = 150.0;
constexpr double kLookBehindHoldS = 20.0;
constexpr double kLookBehindMarginS = 3.0;

// The game's lane records: class word at +0, reference value at +0x70, flags at +0x74 (index in
// bits 12..15, the direction pair in 0xC00), parent item at +0x78 whose +0x280 lists its lanes.
constexpr std::uint64_t kNeighbourValueOffset = 0x70;
constexpr std::uint64_t kNeighbourFlagsOffset = 0x74;
constexpr std::uint64_t kNeighbourParentOffset = 0x78;
constexpr std::uint32_t kNeighbourIndexMask = 0xFC00;
constexpr double kNeighbourValueTolerance = 0.1;

double planner_dot(shm::Vec2 a, shm::Vec2 b) { return a.x * b.x + a.z * b.z; }
bool planner_finite(shm::Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.z); }

struct PlannerPoint {
  shm::Vec2 p;
  shm::Vec2 tangent;
};

std::optional<PlannerPoint> planner_point(const native::LaneCurve& lane, double u, double offset) {
  const auto s = shm::lane_curve_point(lane.geometry, u, offset);
  if (!s) return std::nullopt;
  return PlannerPoint{{s->x, s->z}, {s->tx, s->tz}};
}

bool snapshot_usable(const native::TrafficSnapshot& traffic, double rig_length_m) {
  return traffic.status == "available" && !traffic.partial && traffic.lane_view.has_value() &&
         std::isfinite(rig_length_m) && rig_length_m >= 0 && traffic.vehicles.has_value() &&
         traffic.vehicles->size() <= kMaxVehicles;
}

bool lanes_chained(const native::LaneCurve& a, const native::LaneCurve& b) {
  const std::array<native::LaneCurve, 2> pair{a, b};
  return native::itinerary::check_chain_connected(pair);
}

// The vertical band the body may occupy over the look time, around its height y.
struct BodyBand {
  double low = 0, high = 0;
};

bool sample_misses_band(const ManeuverSample& s, const BodyBand& band) {
  const double low = std::min(*s.start_height, *s.end_height) - kHeightBandM;
  const double high = std::max(*s.start_height, *s.end_height) + kHeightBandM;
  return high < band.low || low > band.high;
}

bool has_heights(const ManeuverSample& s) { return s.start_height.has_value() && s.end_height.has_value(); }

struct PlannerBox {
  double min_x = std::numeric_limits<double>::infinity(), min_z = min_x;
  double max_x = -std::numeric_limits<double>::infinity(), max_z = max_x;
  void add(shm::Vec2 p) {
    min_x = std::min(min_x, p.x);
    min_z = std::min(min_z, p.z);
    max_x = std::max(max_x, p.x);
    max_z = std::max(max_z, p.z);
  }
  bool overlaps(const PlannerBox& o) const {
    return min_x <= o.max_x && o.min_x <= max_x && min_z <= o.max_z && o.min_z <= max_z;
  }
};

// Whether a vehicle entirely behind the rig cannot reach the truck: its velocity along the
// truck's heading is known and no more than the truck's speed. One closing in from behind is
// exactly what the path behind is sampled for, so it is never skipped.
bool falls_behind(const native::TrafficVehicle& vehicle, const shm::TelemetrySnapshot& telemetry, double v) {
  if (!vehicle.speed_known || !std::isfinite(vehicle.vx) || !std::isfinite(vehicle.vz)) return false;
  const double theta = 2.0 * std::numbers::pi * static_cast<double>(telemetry.heading);
  const double along = vehicle.vx * -std::sin(theta) + vehicle.vz * -std::cos(theta);
  return std::isfinite(along) && along <= v;
}

// A piece from the lane point at u_start to the one at u_end, with the lane's heights there
// when its profile is usable.
ManeuverSample lane_piece(const native::LaneCurve& lane, double u_start, double u_end, shm::Vec2 start,
                          shm::Vec2 direction, double length, double s) {
  ManeuverSample sample;
  const auto h0 = shm::lane_curve_height(lane.geometry, u_start);
  const auto h1 = shm::lane_curve_height(lane.geometry, u_end);
  if (h0 && h1) {
    sample.start_height = h0;
    sample.end_height = h1;
  }
  sample.start = start;
  sample.direction = direction;
  sample.length = length;
  sample.s = s;
  return sample;
}

struct ForwardWalk {
  std::vector<ManeuverSample> samples;
  double s = 0;
};

// One lane's pieces from u towards its end while the path is shorter than `limit`. False when an
// evaluation fails or the path turns too sharply.
bool walk_lane_pieces(const native::LaneCurve& lane, double u, double offset, double limit, std::size_t max_samples,
                      bool chord_check, ForwardWalk& walk) {
  while (u < 1 && limit > walk.s + kMinChordM && walk.samples.size() < max_samples) {
    const double step = std::min(limit - walk.s, kPieceStepM);
    const auto advanced = native::itinerary::advance_along_curve(lane, u, step);
    if (!advanced) return false;
    const double u2 = advanced->t;
    const auto a = planner_point(lane, u, offset);
    const auto b = planner_point(lane, u2, offset);
    if (!a || !b || !planner_finite(a->p) || !planner_finite(b->p)) return false;
    if (!(u2 > u) || planner_dot(a->tangent, b->tangent) < kTurnDot) return false;
    const shm::Vec2 chord{b->p.x - a->p.x, b->p.z - a->p.z};
    const double d = std::hypot(chord.x, chord.z);
    if (!(d > kMinChordM)) {
      u = u2;
      continue;
    }
    const shm::Vec2 dir{chord.x / d, chord.z / d};
    if (chord_check && planner_dot(dir, a->tangent) < kTurnDot) return false;
    walk.samples.push_back(lane_piece(lane, u, u2, a->p, dir, d, walk.s));
    walk.s += d;
    u = u2;
  }
  return true;
}

// How far behind the truck's point (m, positive) the nearest corner of a body lies in the strip
// of the target lane behind; none when no corner lies in it.
struct BehindInLane {
  double back = 0;        // m along the lane from the truck back to the body's nearest corner
  shm::Vec2 direction{};  // the lane's direction there
};

std::optional<BehindInLane> behind_in_lane(const native::UnitFootprint& body, std::span<const ManeuverSample> samples,
                                           double half_width_m) {
  std::optional<BehindInLane> nearest;
  for (const shm::Vec2& c : body.corners) {
    for (const ManeuverSample& s : samples) {
      const shm::Vec2 d{c.x - s.start.x, c.z - s.start.z};
      const double along = planner_dot(d, s.direction);
      const double lat = s.direction.x * d.z - s.direction.z * d.x;
      if (along < 0 || along > s.length || std::fabs(lat) > half_width_m) continue;
      const double back = -(s.s + along);
      if (!nearest || back < nearest->back) nearest = BehindInLane{back, s.direction};
    }
  }
  return nearest;
}

// The target lane behind the truck for the far look: the lane's own part traced back (kept clear
// of its very start, where a step of a rounding residue would end the trace), the rest straight
// back from there.
std::optional<std::vector<ManeuverSample>> far_behind_path(const native::LaneCurve& lane, double t, double offset_m,
                                                           double distance) {
  const double on_lane = std::min(distance, std::max(t * lane.length - 1.0, 0.0));
  auto out = trace_behind(lane, t, offset_m, on_lane);
  if (!out) return std::nullopt;
  double covered = 0;
  shm::Vec2 from{}, back_dir{};
  if (out->empty()) {
    const auto at = planner_point(lane, t, offset_m);
    if (!at) return std::nullopt;
    from = at->p;
    back_dir = at->tangent;
  } else {
    const ManeuverSample& last = out->back();
    from = last.start;
    back_dir = last.direction;
    covered = -last.s;
  }
  const double rest = distance - covered;
  if (rest > kMinChordM) {
    ManeuverSample piece;
    piece.start = {from.x - rest * back_dir.x, from.z - rest * back_dir.z};
    piece.direction = back_dir;
    piece.length = rest;
    piece.s = -distance;
    out->push_back(piece);
  }
  return out;
}

// Whether every vehicle behind the truck in the target lane leaves the move its time: the change
// itself (as long as it is steered where it starts), the hold after it and the margin, against
// the speed it closes in at. A vehicle whose
// speed is not known there blocks the start, unless its height puts it on another road.
bool clear_behind(std::span<const native::TrafficVehicle> vehicles, std::span<const ManeuverSample> samples,
                  const shm::TelemetrySnapshot& telemetry, double rig_length_m, double half_width_m, double move_s) {
  const double v = std::max(static_cast<double>(telemetry.speed_ms), 0.0);
  const bool all_heights = std::all_of(samples.begin(), samples.end(), has_heights);
  const double needed_s = move_s + kLookBehindHoldS + kLookBehindMarginS;
  for (const native::TrafficVehicle& vehicle : vehicles) {
    for (const native::UnitFootprint& body : vehicle.footprints) {
      const auto back = behind_in_lane(body, samples, half_width_m);
      if (!back) continue;
      if (vehicle.vertical_speed && std::isfinite(*vehicle.vertical_speed) && all_heights) {
        const double y2 = body.height + kVerticalLookS * *vehicle.vertical_speed;
        const BodyBand band{std::min(body.height, y2), std::max(body.height, y2)};
        if (std::all_of(samples.begin(), samples.end(), [&](const ManeuverSample& s) { return sample_misses_band(s, band); }))
          continue;
      }
      if (!vehicle.speed_known || !std::isfinite(vehicle.vx) || !std::isfinite(vehicle.vz)) return false;
      // Its speed along the lane where it is: in a bend the truck's own heading would see only
      // part of it.
      const double closing = planner_dot({vehicle.vx, vehicle.vz}, back->direction) - v;
      if (!(closing > 0)) continue;
      const double gap = back->back - rig_length_m;  // its front to the rig's tail
      if (gap <= closing * needed_s) return false;
    }
  }
  return true;
}

}  // namespace

bool plan(const native::TrafficSnapshot& traffic, const native::LaneCurve& lane, double t, double offset_m,
          const shm::TelemetrySnapshot& telemetry, double rig_length_m, std::span<const native::LaneCurve> ahead,
          bool in_progress, bool short_margins) {
  if (!snapshot_usable(traffic, rig_length_m)) return false;
  const auto origin = planner_point(lane, t, 0);
  if (!origin) return false;
  const shm::Vec2 p0 = origin->p, t0 = origin->tangent;

  const double speed = telemetry.speed_ms;
  const double v = std::max(speed, 0.0);
  const double horizon = (short_margins || (in_progress && speed > 0.3))
                             ? std::clamp(0.5 * std::max(v, 0.3) + 1, 2.0, 8.0)
                             : 8.0;
  const double half_width = traffic.lane_view->half_width + 0.4;
  const double front = traffic.lane_view->front_extent;
  const double margin_ahead = short_margins ? std::max(0.35 * v, 4.5) + front : std::max(0.8 * v, 10.0) + front;
  const double look_behind = short_margins ? std::max(0.45 * v, 5.0) : std::max(v, 12.0);
  const double time_gap = short_margins ? 1.6 : 3.5;
  const double behind = look_behind + rig_length_m;

  double progress = 0;
  if (in_progress && offset_m != 0) {
    const double moved = (telemetry.pos_z - p0.z) * t0.x - (telemetry.pos_x - p0.x) * t0.z;
    progress = std::clamp(moved / offset_m, 0.0, 1.0);
  }
  double available = (1 - t) * lane.length;
  for (const native::LaneCurve& l : ahead) available += l.length;
  double needed = std::max((1 - progress) * time_gap * v, 15.0) + rig_length_m;
  if (in_progress)
    needed = std::min(needed, std::max(available, 3.0));
  else if (short_margins)
    needed = std::min(needed, std::max(available, 12.0));
  double scan = needed;
  if (!traffic.vehicles->empty()) scan = std::max(needed, 0.5 * horizon * horizon + v * horizon + margin_ahead);

  ForwardWalk walk;
  const std::size_t lane_count = std::min(ahead.size() + 1, kMaxLanes);
  for (std::size_t j = 0; j < lane_count && walk.samples.size() < kMaxForwardSamples; ++j) {
    const native::LaneCurve& current = j == 0 ? lane : ahead[j - 1];
    if (j > 0) {
      const native::LaneCurve& previous = j == 1 ? lane : ahead[j - 2];
      if (!lanes_chained(previous, current) || !gps_drive::offsets_continue(previous, current)) break;
    }
    // A junction side lane, the path's end or a company entry: the manoeuvre cannot go on there.
    if (!current.tag.empty() || current.company_lane || current.company_entry) break;
    if (!walk_lane_pieces(current, j == 0 ? t : 0.0, offset_m, scan, kMaxForwardSamples, true, walk)) return false;
    if (walk.s + kMinChordM >= scan) break;
  }
  if (!(walk.s + 0.1 >= needed)) return false;

  auto samples = trace_behind(lane, t, offset_m, behind);
  if (!samples) return false;
  samples->insert(samples->end(), walk.samples.begin(), walk.samples.end());
  if (!check_vehicles(*traffic.vehicles, *samples, telemetry, rig_length_m, horizon, half_width, margin_ahead, behind,
                      p0, t0)) {
    return false;
  }
  // A change not yet begun also looks far back along the target lane: a vehicle closing in from
  // there must not have to brake for the truck pulling out in front of it.
  if (in_progress || traffic.vehicles->empty()) return true;
  auto far_behind = far_behind_path(lane, t, offset_m, kLookBehindM + rig_length_m);
  if (!far_behind) return false;
  const double move_s = gps_drive::lane_change_length_from(lane, t, offset_m, v, available) / std::max(v, 1.0);
  return clear_behind(*traffic.vehicles, *far_behind, telemetry, rig_length_m, half_width, move_s);
}

bool route_is_clear(const native::TrafficSnapshot& traffic, std::span<const native::LaneCurve> lanes, double t,
                    const shm::TelemetrySnapshot& telemetry, double rig_length_m) {
  if (!snapshot_usable(traffic, rig_length_m)) return false;
  if (lanes.empty() || !native::itinerary::check_chain_connected(lanes)) return false;
  if (traffic.vehicles->empty()) return true;

  const double speed = telemetry.speed_ms;
  const double v = std::max(speed, 0.0);
  const native::LaneCurve& first = lanes.front();
  double horizon = 8.0;
  if (first.junction_run && !first.run_stop && speed > 0.3 && first.length * t > 1)
    horizon = std::clamp(0.5 * v + 1, 2.0, 8.0);
  const double half_width = traffic.lane_view->half_width + 0.4;
  const double margin_ahead = std::max(0.8 * v, 10.0) + traffic.lane_view->front_extent;
  const double behind = std::max(v, 12.0) + rig_length_m;
  const double scan = 0.5 * horizon * horizon + v * horizon + margin_ahead;

  ForwardWalk walk;
  const std::size_t lane_count = std::min(lanes.size(), kMaxLanes);
  for (std::size_t j = 0; j < lane_count; ++j) {
    if (!walk_lane_pieces(lanes[j], j == 0 ? t : 0.0, 0, scan, std::numeric_limits<std::size_t>::max(), false, walk))
      return false;
    if (walk.s + kMinChordM >= scan) break;
  }
  if (walk.samples.empty()) return false;

  const auto origin = planner_point(first, t, 0);
  if (!origin) return false;
  const shm::Vec2 p0 = origin->p, t0 = origin->tangent;
  walk.samples.push_back(lane_piece(first, t, t, {p0.x - behind * t0.x, p0.z - behind * t0.z}, t0, behind, -behind));

  const std::vector<native::TrafficVehicle> vehicles = vehicles_to_check(*traffic.vehicles, v);
  if (vehicles.empty()) return true;
  return check_vehicles(vehicles, walk.samples, telemetry, rig_length_m, horizon, half_width, margin_ahead, behind,
                        p0, t0);
}

std::optional<std::vector<ManeuverSample>> trace_behind(const native::LaneCurve& lane, double t, double offset_m,
                                                        double distance) {
  std::vector<ManeuverSample> out;
  double s = 0, u = t;
  while (u > 0 && distance > s + kMinChordM && out.size() < kMaxBehindSamples) {
    const auto a = planner_point(lane, u, offset_m);
    if (!a) return std::nullopt;
    double dt = std::min(std::min(distance - s, kPieceStepM) / std::max(lane.length, 1.0), u);
    double u2 = u, d = 0;
    std::optional<PlannerPoint> b;
    // Halve the step until the chord is short enough; the twelfth try stands whatever it gives.
    for (int attempt = 0; attempt < 12; ++attempt) {
      u2 = std::max(u - dt, 0.0);
      b = planner_point(lane, u2, offset_m);
      if (!b) return std::nullopt;
      d = std::hypot(a->p.x - b->p.x, a->p.z - b->p.z);
      if (d <= 3.1) break;
      dt *= 0.5;
    }
    if (!(d > 1e-6) || !(u2 < u) || planner_dot(a->tangent, b->tangent) < kTurnDot) return std::nullopt;
    const shm::Vec2 dir{(a->p.x - b->p.x) / d, (a->p.z - b->p.z) / d};
    if (planner_dot(b->tangent, dir) < kTurnDot) return std::nullopt;
    out.push_back(lane_piece(lane, u2, u, b->p, dir, d, -(s + d)));
    s += d;
    u = u2;
  }
  if (distance > s + kMinChordM) {
    // The lane's start (or the sample bound) was reached: the rest runs straight back.
    const auto end = planner_point(lane, u, offset_m);
    if (!end) return std::nullopt;
    const double rest = distance - s;
    out.push_back(lane_piece(lane, u, u, {end->p.x - rest * end->tangent.x, end->p.z - rest * end->tangent.z},
                             end->tangent, rest, -distance));
  }
  return out;
}

bool check_vehicles(std::span<const native::TrafficVehicle> vehicles, std::span<const ManeuverSample> samples,
                    const shm::TelemetrySnapshot& telemetry, double rig_length_m, double horizon_s,
                    double half_width_m, double margin_ahead_m, double margin_behind_m, shm::Vec2 p0, shm::Vec2 t0) {
  const double v = std::max(static_cast<double>(telemetry.speed_ms), 0.0);
  const shm::Vec2 truck{telemetry.pos_x, telemetry.pos_z};
  PlannerBox path_box;
  for (const ManeuverSample& s : samples) {
    path_box.add(s.start);
    path_box.add({s.start.x + s.direction.x * s.length, s.start.z + s.direction.z * s.length});
  }
  path_box.min_x -= half_width_m;
  path_box.min_z -= half_width_m;
  path_box.max_x += half_width_m;
  path_box.max_z += half_width_m;
  const bool all_heights = std::all_of(samples.begin(), samples.end(), has_heights);
  const shm::Vec2 normal{-t0.z, t0.x};

  for (const native::TrafficVehicle& vehicle : vehicles) {
    if (cross_traffic::is_behind(vehicle, telemetry, rig_length_m) && falls_behind(vehicle, telemetry, v)) continue;
    if (vehicle.footprints.empty() || !vehicle.chain_complete) return false;
    const bool corners_finite = std::all_of(vehicle.footprints.begin(), vehicle.footprints.end(), [](const auto& b) {
      return std::all_of(b.corners.begin(), b.corners.end(), planner_finite);
    });
    if (!corners_finite) return false;
    if (samples.empty()) continue;
    const bool climb_known = vehicle.vertical_speed && std::isfinite(*vehicle.vertical_speed);
    for (const native::UnitFootprint& body : vehicle.footprints) {
      BodyBand band;
      bool height_separates = false;
      if (climb_known) {
        const double y2 = body.height + kVerticalLookS * *vehicle.vertical_speed;
        band = {std::min(body.height, y2), std::max(body.height, y2)};
        height_separates = all_heights && std::all_of(samples.begin(), samples.end(), [&](const ManeuverSample& s) {
                             return sample_misses_band(s, band);
                           });
      }
      if (height_separates) continue;
      if (!vehicle.speed_known || !std::isfinite(vehicle.vx) || !std::isfinite(vehicle.vz)) return false;
      const shm::Vec2 velocity{vehicle.vx, vehicle.vz};
      PlannerBox swept;
      for (const shm::Vec2& c : body.corners) swept.add(c);
      swept.min_x += std::min(velocity.x * horizon_s, 0.0);
      swept.max_x += std::max(velocity.x * horizon_s, 0.0);
      swept.min_z += std::min(velocity.z * horizon_s, 0.0);
      swept.max_z += std::max(velocity.z * horizon_s, 0.0);
      if (swept.overlaps(path_box)) {
        for (const ManeuverSample& s : samples) {
          if (climb_known && has_heights(s) && sample_misses_band(s, band)) continue;
          const auto window = cross_traffic::corridor_window(body.corners, velocity, s.start, s.direction, s.length,
                                                             half_width_m, kWindowS);
          if (!window) continue;
          // Reaching the piece at 1 m/s² from v, counting the margin ahead early; leaving it
          // once the tail, the margin behind back, has passed.
          const double arrive = std::sqrt(2 * std::max(s.s - margin_ahead_m, 0.0) + v * v) - v;
          const double leave = std::max(s.s + s.length + margin_behind_m, 0.0) / std::max(v, 0.5);
          if (std::min({horizon_s, leave, window->second}) >= std::max(arrive, window->first)) return false;
        }
      }
      // Something already standing in the truck's own lane just ahead.
      double lat_min = std::numeric_limits<double>::infinity(), lat_max = -lat_min, fwd_min = lat_min;
      for (const shm::Vec2& c : body.corners) {
        const double lat = planner_dot({c.x - p0.x, c.z - p0.z}, normal);
        lat_min = std::min(lat_min, lat);
        lat_max = std::max(lat_max, lat);
        fwd_min = std::min(fwd_min, planner_dot({c.x - truck.x, c.z - truck.z}, t0));
      }
      if (lat_min > half_width_m || lat_max < -half_width_m) continue;
      if (fwd_min > 0 && fwd_min < margin_ahead_m) return false;
    }
  }
  return true;
}

std::vector<native::TrafficVehicle> vehicles_to_check(std::span<const native::TrafficVehicle> vehicles,
                                                      double own_speed) {
  std::vector<native::TrafficVehicle> out;
  out.reserve(vehicles.size());
  for (const native::TrafficVehicle& vehicle : vehicles) {
    const bool moves_along = vehicle.same_lane && vehicle.along_speed.has_value() && !vehicle.parked &&
                             vehicle.speed >= 0.45 * own_speed;
    if (!moves_along) out.push_back(vehicle);
  }
  return out;
}

std::optional<NeighbourLane> find_neighbour_lane(const native::NativeRead& reader, std::uint64_t module_base,
                                                 const native::GameBuild& build, std::uint64_t lane_address,
                                                 double offset_m) {
  const double width = std::fabs(offset_m);
  if (!(width > kLaneWidthLow && width < kLaneWidthHigh)) return std::nullopt;
  if (native::is_absent_address(lane_address)) return std::nullopt;
  const auto lane_class = native::checked_add(module_base, build.relative_addresses[native::build_index::kRoadLaneClass]);
  if (!lane_class) return std::nullopt;
  const auto class_word = reader.read_address(lane_address);
  if (!class_word || *class_word != *lane_class) return std::nullopt;

  struct LaneFields {
    std::uint64_t class_word = 0, parent = 0;
    std::uint32_t flags = 0;
    float value = 0;
  };
  const auto fields_of = [&](std::uint64_t at) -> std::optional<LaneFields> {
    LaneFields f;
    const auto word = reader.read_address(at);
    const auto parent = native::read_u64_at(reader, at, kNeighbourParentOffset);
    const auto flags_at = native::checked_add(at, kNeighbourFlagsOffset);
    const auto value_at = native::checked_add(at, kNeighbourValueOffset);
    if (!word || !parent || !flags_at || !value_at) return std::nullopt;
    const auto flags = reader.read_u32(*flags_at);
    const auto value = reader.read_f32(*value_at);
    if (!flags || !value) return std::nullopt;
    f.class_word = *word;
    f.parent = *parent;
    f.flags = *flags;
    f.value = *value;
    return f;
  };

  const auto own = fields_of(lane_address);
  if (!own || native::is_absent_address(own->parent)) return std::nullopt;
  const auto list_at = native::checked_add(own->parent, native::itinerary::kLaneGroupLanesOffset);
  if (!list_at) return std::nullopt;
  const auto list_bytes = reader.read_array(*list_at, 8, native::itinerary::kMaxLaneGroupLanes);
  if (!list_bytes) return std::nullopt;
  auto entries = native::itinerary::entry_addresses(*list_bytes, 8);
  if (!entries) return std::nullopt;
  std::erase_if(*entries, native::is_absent_address);
  std::vector<std::uint64_t> sorted = *entries;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  if (!std::binary_search(sorted.begin(), sorted.end(), lane_address)) return std::nullopt;

  const std::uint32_t pair = own->flags & native::itinerary::kGameLanePairBits;
  if (pair != 0x800 && pair != 0x400) return std::nullopt;
  if (!(own->value > 1 && own->value < 100000)) return std::nullopt;
  const std::uint32_t index = (own->flags >> 12) & 0xF;
  const std::uint32_t step = offset_m > 0 ? 1u : static_cast<std::uint32_t>(-1);
  // Unsigned on purpose: index 0 moved down wraps far above 15 and is not used.
  const std::uint32_t side_index = index + step, reverse_index = index - step;
  const auto pattern = [&](std::uint32_t i) -> std::optional<std::uint32_t> {
    if (i > 15) return std::nullopt;
    return (i << 12) | pair;
  };
  const auto side_pattern = pattern(side_index), reverse_pattern = pattern(reverse_index);

  std::vector<std::uint64_t> side, reverse;
  for (const std::uint64_t address : *entries) {
    const auto f = fields_of(address);
    if (!f) return std::nullopt;
    if (f->class_word != own->class_word || f->parent != own->parent) continue;
    if (!std::isfinite(f->value) || !(std::fabs(f->value - own->value) <= kNeighbourValueTolerance)) continue;
    const std::uint32_t key = f->flags & kNeighbourIndexMask;
    if (side_pattern && key == *side_pattern)
      side.push_back(address);
    else if (reverse_pattern && key == *reverse_pattern)
      reverse.push_back(address);
  }
  if (side.size() == 1) return NeighbourLane{side.front(), NeighbourMatch::Side};
  if (!side.empty()) return std::nullopt;
  if (reverse.size() == 1) return NeighbourLane{reverse.front(), NeighbourMatch::Reverse};
  return std::nullopt;
}

}  // namespace drovara::gps::lane_maneuvers
