/*
 * Finds the lane of a chain that a truck is on, even while it is drifting off the centre line.
 * Each lane is tried at its point nearest to the truck, and close, well-aligned matches are taken
 * directly. Wider offsets generally have to pass a prediction 0.7 s ahead showing the truck coming
 * back or following the bend. The nearest surviving candidate wins, provided the candidates do not
 * spread beyond two neighbouring lanes.
 */
#include "native/lane_departure.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numbers>
#include <optional>
#include <vector>

#include "native/lane_geometry.hpp"

namespace drovara::native::itinerary {

namespace {

// Limits for the dot product of lane tangent and truck direction. A wider angle has a smaller
// cosine and is thus the more lenient limit.
constexpr double kDepartureCos25 = 0.9063077870366499;
constexpr double kDepartureCos30 = 0.8660254037844387;
constexpr double kDepartureCos32 = 0.848048096156426;
constexpr double kDepartureCos35 = 0.8191520442889918;
constexpr double kDepartureCos38 = 0.7880107536067219;
constexpr double kLookAhead = 0.7;  // s

struct DepartureForward {
  double theta = 0;
  double x = 0, z = 0;
};

// The heading is in full turns: 0 points to -z and 0.25 to -x. The angle is kept as well because
// the arc prediction adds the turn to it.
DepartureForward departure_forward(float heading) {
  const double theta = static_cast<double>(heading) * 2.0 * std::numbers::pi;
  return {theta, -std::sin(theta), -std::cos(theta)};
}

bool departure_lanes_join(const LaneCurve& a, const LaneCurve& b) {
  const LaneCurve pair[2] = {a, b};
  return check_chain_connected(pair);
}

// The lane point `rest` metres on from the start of lanes[from..], walked in chord steps; past the
// chain's end straight on along the last lane's end tangent. None when an evaluation fails.
std::optional<shm::CurveSample> departure_point_beyond(std::span<const LaneCurve> lanes, std::size_t from,
                                                       double rest) {
  for (std::size_t j = from; j < lanes.size(); ++j) {
    const shm::LaneCurve& g = lanes[j].geometry;
    // Aims at chords of about a third of the remaining distance, within 12 to 512 steps per lane:
    // 6 m left on a 40 m lane gives 0.05. Zero over zero is a NaN that clamp lets through, hence
    // the finite check.
    const double step = std::clamp(rest / (3.0 * lanes[j].length), 1.0 / 512.0, 1.0 / 12.0);
    if (!std::isfinite(step)) return std::nullopt;
    auto previous = shm::lane_curve_point(g, 0.0, 0.0);
    if (!previous) return std::nullopt;
    double u = 0;
    while (u < 1.0) {
      const double u2 = std::min(u + step, 1.0);
      const auto point = shm::lane_curve_point(g, u2, 0.0);
      if (!point) return std::nullopt;
      const double c = std::hypot(point->x - previous->x, point->z - previous->z);
      // The target lies within this chord, so the parameter is interpolated linearly across it.
      // Requiring c above zero keeps the division valid.
      if (c > 0 && rest <= c) return shm::lane_curve_point(g, u + rest * (u2 - u) / c, 0.0);
      rest -= c;
      u = u2;
      previous = point;
    }
    if (rest <= 0) return shm::lane_curve_point(g, 1.0, 0.0);
  }
  // Also reached at once when from is past the last lane, as for a chain of one. The chain itself
  // must not be empty.
  const auto end = shm::lane_curve_point(lanes.back().geometry, 1.0, 0.0);
  if (!end) return std::nullopt;
  return shm::CurveSample{end->x + rest * end->tx, end->z + rest * end->tz, end->tx, end->tz};
}

struct ChainCandidate {
  double v = 0;
  std::size_t lane = 0;
  double t = 0;
};

}  // namespace

bool check_returning_to_lane(std::span<const LaneCurve> lanes, double t, const TruckMotion& truck, double lateral,
                             bool tolerant) {
  // The speed test is negated so that a NaN speed fails as well.
  if (lanes.empty() || !(truck.speed >= 1.5) || !truck.yaw_known) return false;
  const double m = std::abs(lateral);
  if (!(m <= (tolerant ? 2.75 : 2.15))) return false;
  if (!check_chain_connected(lanes)) return false;
  const auto p = shm::lane_curve_point(lanes.front().geometry, t, 0.0);
  if (!p) return false;
  const DepartureForward f = departure_forward(truck.heading);
  const bool slow = truck.speed <= 11.5 && tolerant;
  if (!(p->tx * f.x + p->tz * f.z >= (slow ? kDepartureCos38 : kDepartureCos30))) return false;
  const double w = kLookAhead * truck.speed;

  const auto advance = advance_along_curve(lanes.front(), t, w);
  if (!advance) return false;
  std::optional<shm::CurveSample> q;
  if (advance->leftover <= 0) {
    q = shm::lane_curve_point(lanes.front().geometry, advance->t, 0.0);
  } else {
    // The leftover is what remains of the look-ahead after the front lane ran out, so the walk
    // goes on from the second lane.
    q = departure_point_beyond(lanes, 1, advance->leftover);
  }
  if (!q) return false;

  // Half the heading change over the look-ahead. Driving an arc of length w moves the truck by a
  // chord of w * sin(delta) / delta in the direction theta + delta. At a yaw rate of 0.2, delta is
  // 0.07 and the factor about 0.999; with no yaw it is set to 1 to avoid dividing by zero.
  const double delta = 0.5 * truck.yaw_rate * kLookAhead;
  const double arc = delta == 0 ? 1.0 : std::sin(delta) / delta;
  const double rx = truck.x - w * arc * std::sin(f.theta + delta);
  const double rz = truck.z - w * arc * std::cos(f.theta + delta);
  // The predicted distance from the lane, measured square to the tangent at the look-ahead point.
  const double k = std::abs((rz - q->z) * q->tx - (rx - q->x) * q->tz);
  // The sine of the lane's turn between the two points, positive when the lane turns the way a
  // growing heading does. It can therefore be compared by sign with the yaw rate.
  const double bend = q->tx * p->tz - q->tz * p->tx;

  if (truck.yaw_rate * truck.steering_input > 0 && truck.yaw_rate * bend > 0 && std::abs(bend) >= 0.015) {
    if (slow) return k <= std::min(m + 0.12, 2.55);
    // An offset of 2.0 must come down to 1.75, while an offset of 1.0 may grow to 1.08.
    return m > 1.75 ? k <= std::min(m - 0.15, 1.75) : k <= std::min(m + 0.08, 1.75);
  }
  if (!slow) return false;
  // The product is negative when the truck points back towards the centre line, which earns a
  // small allowance. Otherwise the offset has to shrink by at least 0.03.
  if (lateral * (p->tz * std::sin(f.theta) - p->tx * std::cos(f.theta)) < -0.01 && k <= std::min(m + 0.05, 2.55))
    return true;
  return k <= std::min(std::max(m - 0.03, 0.0), 2.45);
}

NativeResult<LaneChainPlace> locate_on_lane_chain(std::span<const LaneCurve> lanes, const TruckMotion& truck,
                                                  bool tolerant) {
  const DepartureForward f = departure_forward(truck.heading);
  const std::size_t n = lanes.size();
  const bool slow2 = truck.speed <= 2 && tolerant;
  const bool slow11 = truck.speed <= 11.5 && tolerant;
  const double agree = truck.yaw_rate * truck.steering_input;
  std::vector<ChainCandidate> found;
  for (std::size_t i = 0; i < n; ++i) {
    const LaneCurve& lane = lanes[i];
    const auto t = shm::lane_curve_nearest_param(lane.geometry, truck.x, truck.z);
    if (!t) return native_failure(NativeErrorKind::NoCurve);
    const auto p = shm::lane_curve_point(lane.geometry, *t, 0.0);
    if (!p) return native_failure(NativeErrorKind::NoCurve);
    const double cx = truck.x - p->x, cz = truck.z - p->z;
    const double v = std::hypot(cx, cz);
    // Near zero when the nearest point is inside the lane. A larger value means the truck is
    // before its start or past its end.
    const double along = cx * p->tx + cz * p->tz;
    const double g = cz * p->tx - cx * p->tz;
    const double h = p->tx * f.x + p->tz * f.z;

    const bool short_joined = truck.speed <= 3 && lane.length <= 2 && i + 1 < n && truck.yaw_known && v < 1.65 &&
                              agree > 0 && departure_lanes_join(lane, lanes[i + 1]);
    const bool rest_connected = slow2 && v <= 2.45 && h > kDepartureCos32 && check_chain_connected(lanes.subspan(i));
    // Lets a truck up to 0.65 m short of the first lane still match it.
    const bool behind_start =
        tolerant && n >= 2 && i == 0 && *t <= 0.001 && along >= -0.65 && along < 0 && std::abs(g) < 2.2;
    double limit = 0;
    // At 1.8 m off, the limit is 0.97, about 14 degrees, but 32 degrees for a tolerant call at
    // 11.5 or slower.
    if (v >= 1.35 && !short_joined) {
      limit = ((v <= 2.45 && slow11) || rest_connected) ? kDepartureCos32 : 0.97;
    } else {
      limit = short_joined ? kDepartureCos35 : kDepartureCos25;
    }
    if (!((std::abs(along) < 0.15 || behind_start) && h > limit)) continue;
    // The chain is cut at lane i because t belongs to that lane and the check treats its first
    // lane as the current one.
    if (!(short_joined || rest_connected || v < 1.35) &&
        !check_returning_to_lane(lanes.subspan(i), *t, truck, g, tolerant))
      continue;
    found.push_back({v, i, *t});
  }
  if (found.empty()) return native_failure(NativeErrorKind::NoMatch);
  const auto [low, high] = std::minmax_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.lane < b.lane;
  });
  // Matches on lanes 2 and 3 are a normal handover, while 2 and 4 leave the place ambiguous.
  if (high->lane - low->lane > 1) return native_failure(NativeErrorKind::NoMatch);
  const ChainCandidate* best = &found.front();
  for (const ChainCandidate& c : found) {
    // At equal distance the earlier lane wins, so the end of one lane is preferred to the start of
    // the next.
    const auto order = std::strong_order(c.v, best->v);
    if (order < 0 || (order == 0 && c.lane < best->lane)) best = &c;
  }
  return LaneChainPlace{best->lane, best->t};
}

}  // namespace drovara::native::itinerary
