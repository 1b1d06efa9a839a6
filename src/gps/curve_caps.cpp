#include "gps/curve_caps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "native/lane_geometry.hpp"

namespace drovara::gps::gps_drive {
namespace {

using native::LaneCurve;

constexpr double kNoCap = std::numeric_limits<double>::infinity();

// The horizon grows with the stopping distance, so faster trucks look further.
double curve_cap_horizon(double v) { return std::clamp(2 * v + 0.5 * v * v, 100.0, 500.0); }

// Lane i continues lane i-1 (end and start within 1.5 m, tangents' dot at least 0.94).
bool curve_cap_chain_joins(std::span<const LaneCurve> lanes, std::size_t i) {
  return native::itinerary::check_chain_connected(lanes.subspan(i - 1, 2));
}

bool curve_cap_tagged(const LaneCurve& lane) { return !lane.tag.empty(); }

// One sampled step along a lane.
struct CurveStep {
  double chord = 0;      // m
  double curvature = 0;  // 1/m, unsigned; 0 for steps too short to measure
};

// Walks one lane from t in steps of `step` m while the parameter is below 1 and the distance s
// stays below the horizon, calling visit(s before the step, step) for every step; a failed
// advance or evaluation ends the lane.
template <class Visit>
void curve_cap_step_lane(const LaneCurve& lane, double t, double step, double horizon, double& s, Visit&& visit) {
  auto prev = shm::lane_curve_point(lane.geometry, t, 0.0);
  if (!prev) return;
  while (t < 1 && s < horizon) {
    const auto next_t = native::itinerary::advance_along_curve_from(lane, t, *prev, step);
    if (!next_t) return;
    const auto next = shm::lane_curve_point(lane.geometry, next_t->t, 0.0);
    if (!next) return;
    CurveStep st;
    st.chord = std::hypot(next->x - prev->x, next->z - prev->z);
    if (st.chord > 0.01) {
      const double dot = std::clamp(prev->tx * next->tx + prev->tz * next->tz, -1.0, 1.0);
      st.curvature = 2 * std::sin(std::acos(dot) / 2) / st.chord;
      visit(s, st);
    }
    s += st.chord;
    t = next_t->t;
    prev = next;
  }
}

// The chord from the lane's start parameter to its end, the distance an unexamined lane adds.
std::optional<double> curve_cap_end_chord(const LaneCurve& lane, double t) {
  const auto a = shm::lane_curve_point(lane.geometry, t, 0.0);
  const auto b = shm::lane_curve_point(lane.geometry, 1.0, 0.0);
  if (!a || !b) return std::nullopt;
  return std::hypot(b->x - a->x, b->z - a->z);
}

// Lanes of turning junction runs and lanes beside a junction; the rest is not examined.
std::vector<bool> curve_cap_marked_lanes(std::span<const LaneCurve> lanes) {
  std::vector<bool> marked(lanes.size(), false);
  for (std::size_t i = 0; i < lanes.size();) {
    if (!curve_cap_tagged(lanes[i]) || lanes[i].curve_cap_exempt) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool turning = false;
    while (end < lanes.size() && curve_cap_tagged(lanes[end]) && !lanes[end].curve_cap_exempt) {
      turning = turning || lanes[end].tag == "l" || lanes[end].tag == "r";
      ++end;
    }
    if (turning) std::fill(marked.begin() + static_cast<std::ptrdiff_t>(i), marked.begin() + static_cast<std::ptrdiff_t>(end), true);
    i = end;
  }
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (lanes[i].curve_cap_exempt) continue;
    const bool before = i > 0 && lanes[i - 1].junction;
    const bool after = i + 1 < lanes.size() && lanes[i + 1].junction;
    if (before || lanes[i].junction || after) marked[i] = true;
  }
  return marked;
}

// Lane i lies in the junction neighbourhood: it, or a lane beside it, is in a junction (for the
// truck's own lane only it and the next one count).
bool curve_cap_near_junction(std::span<const LaneCurve> lanes, std::size_t i) {
  if (lanes[i].junction) return true;
  if (i + 1 < lanes.size() && lanes[i + 1].junction) return true;
  return i > 0 && lanes[i - 1].junction;
}

}  // namespace

double curve_speed_cap(std::span<const LaneCurve> lanes, double t0, double v, double a, double d, bool markers_only,
                       double f, bool coach, double b, double bj) {
  const double horizon = curve_cap_horizon(v);
  const double margin = (coach ? 0.95 : 0.7) * v;
  const double a_floor = std::max(a, 3.5);
  const double a_junction = std::min(0.85 * a, 1.85);
  const double floor_sq = f * f;
  double result = kNoCap;

  std::vector<bool> marked;
  if (markers_only) {
    marked = curve_cap_marked_lanes(lanes);
    if (std::find(marked.begin(), marked.end(), true) == marked.end()) return kNoCap;
  }

  double s = 0;
  for (std::size_t i = 0; i < lanes.size() && s < horizon; ++i) {
    if (i > 0 && !curve_cap_chain_joins(lanes, i)) break;
    const LaneCurve& lane = lanes[i];
    const double start_t = i == 0 ? t0 : 0.0;
    if (markers_only && !marked[i]) {
      const auto chord = curve_cap_end_chord(lane, start_t);
      if (!chord) break;
      s += *chord;
      continue;
    }
    const bool junction = curve_cap_near_junction(lanes, i);
    const bool tagged = curve_cap_tagged(lane);
    const double threshold = markers_only ? 1.0 / 32 : ((junction || tagged) ? 1.0 / 120 : 1.0 / 260);
    curve_cap_step_lane(lane, start_t, junction ? 4.0 : 6.0, horizon, s, [&](double at, const CurveStep& st) {
      const double k = st.curvature;
      if (k <= threshold || lane.curve_cap_exempt) return;
      const bool sharp = k > 1.0 / 45 && (junction || tagged);
      const double room = sharp ? at - 4 - 1.5 * v : at - margin;
      const double decel = sharp ? bj : b;
      // The rig's swept width makes a curve effectively tighter.
      const double sweep = k > 1.0 / 65 ? std::min(0.5 * std::max(d, 0.0) * k, 0.6) : 0.0;
      const double lateral = (coach && junction && k > 1.0 / 28) ? a_junction : a;
      double term = lateral / ((1 + sweep) * k);
      if (f > 0 && !junction && !tagged) term = std::max(term, std::min(floor_sq, (coach ? lateral : a_floor) / k));
      const double cap = std::sqrt(2 * decel * std::max(std::max(room, 0.0) - sweep * d, 0.0) + term);
      result = std::min(result, cap);
    });
  }
  return result;
}

double lane_curvature_cap(std::span<const LaneCurve> lanes, double t0, double v, double d, double a, double aj,
                          double b, double bj) {
  const double horizon = curve_cap_horizon(v);
  double result = kNoCap;
  double s = 0;
  for (std::size_t i = 0; i < lanes.size() && s < horizon; ++i) {
    if (i > 0 && !curve_cap_chain_joins(lanes, i)) break;
    const LaneCurve& lane = lanes[i];
    const double start_t = i == 0 ? t0 : 0.0;
    if (!shm::lane_curve_point(lane.geometry, start_t, 0.0)) break;
    if (lane.curve_cap_exempt) {
      const auto chord = curve_cap_end_chord(lane, start_t);
      if (!chord) break;
      s += *chord;
      continue;
    }
    const bool in_junction = lane.junction || (i > 0 && lanes[i - 1].junction);
    const bool junction = in_junction || curve_cap_tagged(lane);
    const double threshold = junction ? 1.0 / 45 : 1.0 / 210;
    const double lateral = junction ? aj : a;
    const double decel = junction ? bj : b;
    curve_cap_step_lane(lane, start_t, in_junction ? 4.0 : 6.0, horizon, s, [&](double at, const CurveStep& st) {
      const double k = st.curvature;
      if (k <= threshold) return;
      const double sweep = std::min(0.5 * std::max(d, 0.0) * k, 0.6);
      const double room = junction ? at - 4 - 1.5 * v : at - 0.9 * v;
      const double cap = std::sqrt(lateral / (k * (1 + sweep)) + 2 * decel * std::max(room - d * sweep, 0.0));
      result = std::min(result, cap);
    });
  }
  return result;
}

namespace {

// The speed that stops at 2 m/s² within the room less 18 m and 0.9 s of travel.
double wait_brake_speed(double room_m, double v) {
  return std::sqrt(4 * std::max(0.0, std::max(room_m - 12, 0.0) - 6 - 0.9 * v));
}

}  // namespace

double branch_gap_cap(double room_m, double v, double nav_limit, bool company_entry_ahead) {
  const double brake = wait_brake_speed(room_m, v);
  double floor = 0;
  if (v >= 14 || (nav_limit >= 19 && std::isfinite(nav_limit))) {
    if (!company_entry_ahead) {
      if (room_m > 45) return kNoCap;
      if (room_m > 25 && v > 12) floor = std::clamp(0.85 * v, 14.0, 24.0);
    }
  } else if (v > 12 && room_m > 25 && !company_entry_ahead) {
    floor = std::clamp(0.55 * v, 8.0, 16.0);
  }
  return std::max(brake, floor);
}

double merge_wait_cap(bool merging, bool topology_ok, bool gap_ok, bool speed_or_distance_blocked, double room_m,
                      double v, double nav_limit, double nav_distance_m, bool company_entry_ahead,
                      bool flagged_road_ahead, double floor_ratio, double floor_min_ms) {
  const bool open_road = !(company_entry_ahead || flagged_road_ahead) && nav_distance_m > 45;
  const bool fast = open_road && (nav_limit >= 19 || v >= 15);
  if (!merging && room_m > std::max(v, 20.0) && !speed_or_distance_blocked && gap_ok && topology_ok && open_road) {
    return kNoCap;
  }
  if (fast && room_m > (merging ? 15.0 : 45.0)) return kNoCap;
  double floor = 0;
  if (open_road) {
    if (room_m > 18) {
      const double ceiling = (fast && room_m > 22) ? std::max(v, 18.0) : 18.0;
      floor = std::min(std::max(floor_ratio * v, floor_min_ms), ceiling);
    } else {
      floor = room_m > 12 ? 5.5 : 0.0;
    }
  }
  if (merging) return floor > 0 ? floor : 0.0;
  const double brake = wait_brake_speed(room_m, v);
  if (topology_ok && gap_ok && room_m > 18) return std::max(floor, std::max(brake, 5.5));
  return std::max(brake, floor);
}

}  // namespace drovara::gps::gps_drive
