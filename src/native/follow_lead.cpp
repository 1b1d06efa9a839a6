#include "native/follow_lead.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>

#include "native/lane_geometry.hpp"
#include "util/plane_math.hpp"

namespace drovara::native::awareness {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A truck inside its time gap falls back to no less than this share of the lead's speed, and by
// no more than this below its own speed at a time: under the margin the speed law coasts within.
constexpr double kFallBackShare = 0.8;
constexpr double kCoastStepMs = 0.3;
// A truck closing on a slower lead eases down to the lead's speed along this deceleration, so it
// arrives at the time gap at the lead's speed: the time-gap speed alone lets it run on until a
// harder braking is due, and the truck, slower to brake than the law asks, ends inside the gap.
constexpr double kApproachDecel = 0.6;  // m/s²
// A standing or crawling lead is approached along this deceleration from the time the air brake
// has built: well inside what a loaded truck's brake holds, so the stop is planned and gentle, and
// begins where the truck still has room to brake harder when it must.
constexpr double kStandingApproachDecel = 1.5;  // m/s²
constexpr double kSlowLeadMs = 1.2;

}  // namespace

double truck_stop_distance(double speed) {
  const double v = std::max(speed, 0.0);
  return v * kTruckBrakeDelayS + v * v / (2.0 * kTruckBrakeDecel);
}

double standing_lookahead_m(double speed) {
  const double v = std::max(speed, 0.0);
  const double need = truck_stop_distance(v) + kStandingMarginM + v * kLaneChangeS;
  return std::isfinite(need) ? std::max(need, kTrafficRangeM) : kTrafficRangeM;
}

double stop_deceleration(double red_brake_distance_m) {
  return kThirtyMphSquared / (2.0 * (red_brake_distance_m - kStopMarginM));
}

FollowResult follow_lead_vehicle(const TrafficSnapshot& snapshot, const FollowGaps& gaps, double own_speed,
                                 StandingLeadPlan plan) {
  const FollowResult nothing{kInfinity, 0.0, false};
  if (!snapshot.vehicles || snapshot.vehicles->empty()) return nothing;
  const TrafficVehicle* lead = nullptr;
  double lead_gap = 0;
  for (const TrafficVehicle& vehicle : *snapshot.vehicles) {
    if (!vehicle.path_distance || !vehicle.chain_extent) continue;
    const double gap = *vehicle.path_distance - *vehicle.chain_extent;
    if (!lead || std::strong_order(gap, lead_gap) < 0) {
      lead = &vehicle;
      lead_gap = gap;
    }
  }
  if (!lead) return nothing;

  const double own_front = snapshot.lane_view ? snapshot.lane_view->front_extent : 4.0;
  const double d = lead_gap - own_front - gaps.queue_gap_m;
  const double c = lead->speed;
  const double v = own_speed;
  if (d > 10.0 && !lead->speed_known) return {std::max(v, 0.0), 0.0, false, std::nullopt, false};

  const double h = std::max(gaps.acc_time_gap_s, 0.5);
  const double f = std::max(v - c, 0.0);
  const double a = stop_deceleration(gaps.red_brake_distance_m);
  const double g = (d - c * h) / (h + 0.5) + c;
  // A lead that stands or crawls is stopped for as a truck brakes: the distance covered while
  // the air brake builds counts, and the approach deceleration stays gentle.
  const bool slow = c <= kSlowLeadMs;
  const double room = slow ? d - std::max(v, 0.0) * kTruckBrakeDelayS : d;
  const double approach = plan == StandingLeadPlan::Pass ? kTruckBrakeDecel : kStandingApproachDecel;
  const double m = std::sqrt(std::max(room, 0.0) * 2.0 * (slow ? std::min(a, approach) : a)) + c;
  double u = util::max_keeping_first(util::min_keeping_first(g, m), 0.0);
  const bool inside_time_gap = g < c;
  const auto result = [&](double target, double brake) {
    return FollowResult{target, brake, c <= kSlowLeadMs, c, inside_time_gap};
  };
  if (c > kSlowLeadMs) {
    // Inside the time gap (the time-gap speed below the lead's) the truck drops back behind a
    // moving lead rather than holding its speed, which would keep a gap once too short for good:
    // at most a fifth slower than the lead, and never faster than coasting takes it down, so the
    // gap opens without a brake.
    if (g < c) {
      u = util::max_keeping_first(u, kFallBackShare * c);
      if (f <= 0.25) return result(util::max_keeping_first(u, v - kCoastStepMs), 0.0);
      u = util::max_keeping_first(u, c);
    } else {
      u = util::max_keeping_first(u, c);
      if (f <= 0.25) return result(util::max_keeping_first(u, v), 0.0);
      u = util::min_keeping_first(u, c + std::sqrt(2.0 * kApproachDecel * (d - c * h)));
    }
  }

  double w = 0.0;
  if (d > 0.0 && v - u > 0.1) {
    const double k = f * f / (2.0 * d);
    w = std::min(std::max(k, std::min(0.3 * (v - u), 1.0)) / 5.0, std::min(0.22 * (v - u), 1.0));
    if (c <= 0.8 && k > 0.3) w = std::max(w, std::min(0.24 * k + 0.1, 1.0));
  } else if (d <= 0.0 && (c <= 0.15 || f > 0.0)) {
    w = std::max(w, std::min(0.22 * f + 0.4, 1.0));
  } else if (d > 0.0 && f * f >= 2.0 * d * a) {
    w = std::max(w, std::min(0.23 * f * f / (2.0 * d) + 0.12, 1.0));
  }
  return result(u, w);
}

double compute_stop_speed_cap(const TrafficSnapshot& snapshot, const TrafficRequest& request, const FollowGaps& gaps,
                              bool follow_computed) {
  double cap = kInfinity;
  if (request.arrival && snapshot.destination) {
    const RouteDestination& dest = *snapshot.destination;
    const auto& path = dest.destination_distance_m;
    if (path && std::isfinite(*path) && *path >= 0.0) {
      cap = std::sqrt(3.0 * std::max(*path - 4.0, 0.0));
    } else if (dest.nav_distance_m >= 0.0 && dest.nav_distance_m <= 250.0 && dest.straight_m >= 0.0 &&
               dest.straight_m <= 60.0) {
      cap = std::sqrt(3.0 * std::max(dest.straight_m - 4.0, 0.0));
    }
  }
  if (!snapshot.lane_view) return cap;

  if (request.follow && snapshot.vehicles) {
    const double h = std::max(gaps.acc_time_gap_s, 0.5);
    for (const TrafficVehicle& vehicle : *snapshot.vehicles) {
      if (!vehicle.ahead_m) continue;
      if (follow_computed && vehicle.path_distance) continue;  // the follower has it
      const double ahead = *vehicle.ahead_m;
      if (ahead > 16.0 && !vehicle.speed_known) continue;
      if (!(ahead > 0.0 && vehicle.in_path)) continue;
      const double candidate = util::max_keeping_first(vehicle.speed, std::max(ahead - gaps.acc_min_gap_m - 6.0, 0.0) / h);
      cap = util::min_keeping_first(cap, candidate);
    }
  }

  if (request.red_light) {
    const auto& light = snapshot.lane_view->light_ahead;
    if (light && (light->state == "red" || light->state == "red-amber")) {
      const double a = stop_deceleration(gaps.red_brake_distance_m);
      cap = util::min_keeping_first(cap, std::sqrt(2.0 * a * std::max(light->distance_m - 8.0, 0.0)));
    }
  }
  return cap;
}

namespace {

constexpr std::size_t kPathCheckMaxLanes = 64;
constexpr std::size_t kPathCheckMaxSamples = 256;
constexpr double kPathCheckStep = 3.0;           // m per chord
constexpr double kPathCheckHeightTolerance = 3.5;  // m between a footprint and the path

std::vector<PathSample> sample_lane_path(std::span<const LaneCurve> lanes, double t0, double extra_offset,
                                         double max_distance) {
  std::vector<PathSample> samples;
  double walked = 0;
  double offset = extra_offset;
  for (std::size_t i = 0; i < lanes.size() && i < kPathCheckMaxLanes; ++i) {
    const LaneCurve& lane = lanes[i];
    double t = t0;
    if (i > 0) {
      const LaneCurve& previous = lanes[i - 1];
      if (!itinerary::lane_runs_on(previous.geometry, lane.geometry).value_or(false)) break;
      t = 0.0;
      const double expected = previous.geometry.lateral_offset + previous.geometry.offset_change;
      // The offset follows the truck only onto a lane that continues the previous one's offset.
      if (!(offset != 0.0 && std::fabs(lane.geometry.lateral_offset - expected) <= 0.1)) offset = 0.0;
    }
    auto here = shm::lane_curve_point(lane.geometry, t, offset);
    if (!here) break;
    while (t < 1.0 && walked < max_distance - 0.001) {
      const auto advanced = itinerary::advance_along_curve(lane, t, std::min(max_distance - walked, kPathCheckStep));
      if (!advanced || !(advanced->t > t)) break;
      const auto next = shm::lane_curve_point(lane.geometry, advanced->t, offset);
      if (!next) break;
      const double chord = std::hypot(next->x - here->x, next->z - here->z);
      if (!std::isfinite(chord) || chord < 0.001) break;
      PathSample s;
      if (const auto y = shm::lane_curve_height(lane.geometry, t); y && std::isfinite(*y)) {
        s.has_height = true;
        s.height = *y;
      }
      s.x = here->x;
      s.z = here->z;
      s.dir_x = (next->x - here->x) / chord;
      s.dir_z = (next->z - here->z) / chord;
      s.length = std::min(chord, max_distance - walked);
      s.distance = walked;
      samples.push_back(s);
      walked += chord;
      t = advanced->t;
      here = next;
    }
    if (walked + 0.001 >= max_distance || samples.size() >= kPathCheckMaxSamples) break;
  }
  return samples;
}

}  // namespace

PathHit check_path_against_traffic(std::span<const TrafficVehicle> vehicles, std::span<const LaneCurve> lanes,
                                   double t0, double extra_offset, double half_width, double max_distance) {
  if (vehicles.empty() || lanes.empty()) return {};
  const std::vector<PathSample> samples = sample_lane_path(lanes, t0, extra_offset, max_distance);
  if (samples.empty()) return {};
  PathHit best;
  for (const TrafficVehicle& vehicle : vehicles) {
    for (const UnitFootprint& footprint : vehicle.footprints) {
      const bool has_height = std::isfinite(footprint.height);
      const PathHit h = footprint_path_hit(footprint.corners, half_width, samples, has_height, footprint.height,
                                           kPathCheckHeightTolerance);
      if (!h.hit || std::isnan(h.distance)) continue;
      if (!best.hit || h.distance < best.distance) best = h;
    }
  }
  return best;
}

PathHit footprint_path_hit(const std::array<shm::Vec2, 4>& corners, double half_width,
                           std::span<const PathSample> samples, bool has_height, double footprint_height,
                           double height_tolerance) {
  PathHit best;
  for (const PathSample& s : samples) {
    if (best.hit && s.distance >= best.distance) return best;
    if (has_height && s.has_height && std::fabs(footprint_height - s.height) > height_tolerance) continue;
    std::array<double, 4> along{}, lateral{};
    for (std::size_t i = 0; i < 4; ++i) {
      const double px = corners[i].x - s.x, pz = corners[i].z - s.z;
      along[i] = px * s.dir_x + pz * s.dir_z;
      lateral[i] = s.dir_x * pz - s.dir_z * px;
    }
    std::optional<double> lo, hi;
    const auto take = [&](double value) {
      if (!lo || std::strong_order(value, *lo) < 0) lo = value;
      if (!hi || std::strong_order(value, *hi) > 0) hi = value;
    };
    for (std::size_t i = 0; i < 4; ++i) {
      if (std::fabs(lateral[i]) <= half_width) take(along[i]);
      const std::size_t j = (i + 1) % 4;
      for (const double edge : {-half_width, half_width}) {
        const bool crosses = (lateral[i] < edge && lateral[j] > edge) || (lateral[i] > edge && lateral[j] < edge);
        if (crosses) take(along[i] + (along[j] - along[i]) * (edge - lateral[i]) / (lateral[j] - lateral[i]));
      }
    }
    if (!lo || !(*hi > 0.0 && *lo < s.length)) continue;
    const double distance = s.distance + std::max(*lo, 0.0);
    if (!best.hit || distance < best.distance) best = {true, distance};
  }
  return best;
}

}  // namespace drovara::native::awareness
