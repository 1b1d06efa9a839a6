/*
 * Looks ahead along a chain of lanes, starting at the truck's parameter `t0` on the first, to
 * sample preview points, name the side of the coming turn, tell whether the truck is lined up with
 * a straight stretch, and judge a sideways offset. The turn search tries marked branches first,
 * then junction tags and geometry. Nothing is kept between calls, so each answer rests on its
 * arguments.
 */
#include "gps/route_preview.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "native/lane_departure.hpp"
#include "native/lane_geometry.hpp"

namespace drovara::gps::gps_drive {
namespace {

using native::LaneCurve;

constexpr std::size_t kPreviewMaxPoints = 32;
constexpr double kPreviewBudgetM = 60;
constexpr double kCos1Deg = 0.9998476951563913;
constexpr double kCos10Deg = 0.984807753012208;
constexpr double kTurnAngleRad = 0.5585053606381855;  // 32°
constexpr std::size_t kBranchLaneBudget = 128;

bool preview_is_turn_tag(const std::string& tag) { return tag == "l" || tag == "r"; }

// `i` must be at least 1, because the pair tested starts at `i - 1`.
bool preview_lanes_join(std::span<const LaneCurve> lanes, std::size_t i) {
  return native::itinerary::check_chain_connected(lanes.subspan(i - 1, 2));
}

// The distance a lane adds to the scans: the part ahead of the truck on its own lane.
double preview_lane_run(std::span<const LaneCurve> lanes, std::size_t i, double t0) {
  return i == 0 ? (1 - t0) * lanes[0].length : lanes[i].length;
}

// Heading is a fraction of a full turn and grows to the left: 0 faces -z and 0.25 faces -x.
shm::Vec2 preview_forward(float heading) {
  const double a = 2 * std::numbers::pi * static_cast<double>(heading);
  return {-std::sin(a), -std::cos(a)};
}

// Distance of (x, z) from the line through p along its unit tangent.
double preview_line_distance(const shm::CurveSample& p, double x, double z) {
  return std::fabs((x - p.x) * p.tz - (z - p.z) * p.tx);
}

// A run of junction lanes that keeps straight on: within 10° and 1.5 m of its start line.
bool preview_run_is_straight(std::span<const LaneCurve> lanes, std::size_t first, std::size_t last) {
  // Just the two ends are compared, so a run that bends and comes back to its start line still
  // counts as straight.
  const auto a = shm::lane_curve_point(lanes[first].geometry, 0.0, 0.0);
  const auto b = shm::lane_curve_point(lanes[last].geometry, 1.0, 0.0);
  if (!a || !b) return false;
  return a->tx * b->tx + a->tz * b->tz > kCos10Deg && preview_line_distance(*a, b->x, b->z) < 1.5;
}

// The turn of a run of junction lanes: the signed angle from its start to its end tangent.
std::optional<std::string> preview_run_side(std::span<const LaneCurve> lanes, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i <= last; ++i) {
    if (lanes[i].tag != "junction") return std::nullopt;
  }
  const auto a = shm::lane_curve_point(lanes[first].geometry, 0.0, 0.0);
  const auto b = shm::lane_curve_point(lanes[last].geometry, 1.0, 0.0);
  if (!a || !b) return std::nullopt;
  // Positive when the end tangent points left of the start tangent.
  const double turn = std::atan2(a->tz * b->tx - a->tx * b->tz, a->tx * b->tx + a->tz * b->tz);
  // Entering along -z and leaving along -x gives +90° and so "l"; 32° or less, or NaN, names no
  // side.
  if (!(std::fabs(turn) > kTurnAngleRad)) return std::nullopt;
  return std::string(turn > 0 ? "l" : "r");
}

// The side of a marked lane branch ahead: the branch run's first turning lane.
std::optional<std::string> branch_side_ahead(std::span<const LaneCurve> lanes, double t0, double v) {
  const double reach = std::clamp(4 * std::max(v, 0.0), 12.0, 140.0);
  const std::size_t n = std::min(lanes.size(), kBranchLaneBudget);
  // Tested before a lane's tag is read, so a turn tag on a lane with `run_stop` set is not
  // reported.
  const auto ends_scan = [&](std::size_t i) {
    return (i > 0 && !preview_lanes_join(lanes, i)) || lanes[i].run_stop || lanes[i].tag == "off";
  };
  std::optional<std::size_t> run_first;  // the pending run of lanes tagged "junction"
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const LaneCurve& lane = lanes[i];
    if (ends_scan(i)) return std::nullopt;
    if (!lane.junction_run) {
      if (lane.tag == "junction") {
        if (!run_first) run_first = i;
      } else if (preview_is_turn_tag(lane.tag)) {
        return std::nullopt;
      } else {
        // A pending junction run is passed only if it keeps straight. Otherwise its bend comes
        // before any branch, and giving up here leaves it to the junction scan.
        if (run_first && !preview_run_is_straight(lanes, *run_first, i - 1)) return std::nullopt;
        run_first.reset();
      }
      s += preview_lane_run(lanes, i, t0);
      if (s > reach) return std::nullopt;
      continue;
    }
    if (s > reach) return std::nullopt;
    if (run_first && !preview_run_is_straight(lanes, *run_first, i - 1)) return std::nullopt;
    if (preview_is_turn_tag(lane.tag)) return lane.tag;
    // Inside the branch run only the lane budget limits the walk.
    for (std::size_t j = i + 1; j < n; ++j) {
      if (ends_scan(j) || !lanes[j].junction_run) return std::nullopt;
      if (preview_is_turn_tag(lanes[j].tag)) return lanes[j].tag;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The side of the next junction's turn, from its tags or its geometry.
std::optional<std::string> junction_side_ahead(std::span<const LaneCurve> lanes, double t0, double v) {
  const double reach = std::clamp(3 * v, 12.0, 75.0);
  std::optional<std::size_t> run_first;
  bool run_all_junction = true;
  double s = 0;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const LaneCurve& lane = lanes[i];
    if (lane.tag.empty()) {
      if (run_first) return preview_run_side(lanes, *run_first, i - 1);
      s += preview_lane_run(lanes, i, t0);
      continue;
    }
    if (!run_first && s > reach) return std::nullopt;
    if (!run_first) {
      run_first = i;
      run_all_junction = true;
    }
    // A tag past the reach still counts if the run began within it and held only "junction" lanes
    // so far. At 20 m/s the reach is 60 m; 50 m of untagged lane and a 15 m junction lane put an
    // "l" at 65 m, and it is returned.
    if (preview_is_turn_tag(lane.tag) && (s <= reach || run_all_junction)) return lane.tag;
    run_all_junction = run_all_junction && lane.tag == "junction";
    s += preview_lane_run(lanes, i, t0);
  }
  if (run_first) return preview_run_side(lanes, *run_first, lanes.size() - 1);
  return std::nullopt;
}

bool preview_heading_along(std::span<const LaneCurve> lanes, double t0, float heading) {
  if (lanes.empty()) return false;
  const auto p = shm::lane_curve_point(lanes[0].geometry, t0, 0.0);
  if (!p) return false;
  const shm::Vec2 f = preview_forward(heading);
  return f.x * p->tx + f.z * p->tz >= 0.72;
}

}  // namespace

PreviewGeometry sample_preview_points(std::span<const LaneCurve> lanes, double t0, double lateral_offset) {
  PreviewGeometry out;
  out.points.reserve(kPreviewMaxPoints);
  double budget = kPreviewBudgetM;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const LaneCurve& lane = lanes[i];
    const double d = lane.length;
    if (!std::isfinite(d) || d <= 0) continue;
    const double f = i == 0 ? t0 : 0.0;
    // Both calls return their first argument when a comparison with NaN fails, so a NaN survives
    // to the check below; swapping the arguments would hide it.
    const double g = std::min(std::max((1 - f) * d, 0.0), budget);
    // A truck parameter that is not a number leaves nothing to sample on its lane.
    if (!std::isfinite(g)) continue;
    // Points lie at most 3 m apart: with `t0` 0.4 on a 10 m lane, 6 m remain and two steps give
    // 0.4, 0.7 and 1.
    const int steps = std::max(static_cast<int>(std::ceil(g / 3)), 1);
    for (int k = 0; k <= steps; ++k) {
      if (out.points.size() >= kPreviewMaxPoints) return out;
      const auto p = shm::lane_curve_point(lane.geometry, f + k * g / (steps * d), lateral_offset);
      if (!p) break;
      out.points.push_back({p->x, p->z});
    }
    // A tagged lane cut short by the budget gives no exit; the margin below 1 absorbs rounding.
    if (!lane.tag.empty() && f + g / d >= 0.999999 && !out.points.empty()) out.exits.push_back(out.points.back());
    budget -= g;
    if (budget <= 0) break;
  }
  return out;
}

std::optional<std::string> turn_side_ahead(std::span<const LaneCurve> lanes, double t0, double v) {
  // An absent side means either no branch or a scan that gave up; in both cases the junction scan
  // starts afresh from the truck.
  if (auto side = branch_side_ahead(lanes, t0, v)) return side;
  return junction_side_ahead(lanes, t0, v);
}

bool is_aligned_straight_ahead(std::span<const LaneCurve> lanes, double t0, double x, double z, float heading,
                               double v) {
  if (lanes.empty()) return false;
  const auto p0 = shm::lane_curve_point(lanes[0].geometry, t0, 0.0);
  if (!p0) return false;
  const shm::Vec2 f = preview_forward(heading);
  if (!(preview_line_distance(*p0, x, z) <= 0.2) || !(f.x * p0->tx + f.z * p0->tz >= kCos1Deg)) return false;
  // At 15 m/s this is 14 m, walked on a long lane as steps of 4, 4, 4 and 2 m.
  double remaining = std::clamp(0.6 * v + 5, 10.0, 20.0);
  std::size_t lane = 0;
  double t = t0;
  while (true) {
    const double step = std::min(remaining, 4.0);
    const auto adv = native::itinerary::advance_along_curve(lanes[lane], t, step);
    if (!adv) return false;
    const auto p = shm::lane_curve_point(lanes[lane].geometry, adv->t, 0.0);
    if (!p) return false;
    if (!(p->tx * p0->tx + p->tz * p0->tz >= kCos1Deg) || !(preview_line_distance(*p0, p->x, p->z) <= 0.16)) {
      return false;
    }
    // `leftover` is the part of the step past the lane's end: with 2 m of lane left, a 4 m step
    // takes off only 2, and the rest is walked on the next lane.
    remaining -= step - adv->leftover;
    // Tested before moving to the next lane, so a path ending right at the required distance
    // passes.
    if (remaining < 0.001) return true;
    t = adv->t;
    if (adv->leftover > 0) {
      if (lane + 1 >= lanes.size() || !preview_lanes_join(lanes, lane + 1)) return false;
      ++lane;
      t = 0;
    }
  }
}

// Fails when the offset is over the limit, the speed is over its floor and `recentre` is false.
// Otherwise the value is `recentre` itself, which can be true inside the limit too.
native::NativeResult<bool> check_lane_departure(std::span<const LaneCurve> lanes, double t0,
                                                const LaneDepartureInput& in) {
  const double off = std::fabs(in.lateral_m);
  bool recentre = false;
  const bool heading_may_decide = in.second_hold && off <= 2.85;
  if (in.recovering) {
    if (!in.check_pending) {
      native::itinerary::TruckMotion truck;
      truck.x = in.x;
      truck.z = in.z;
      truck.heading = in.heading;
      truck.speed = in.speed;
      // Keeps an unknown yaw rate apart from a measured zero.
      truck.yaw_known = in.yaw_rate.has_value();
      truck.yaw_rate = in.yaw_rate.value_or(0.0);
      truck.steering_input = in.steering_input;
      recentre = native::itinerary::check_returning_to_lane(lanes, t0, truck, in.lateral_m, true);
    }
    // During recovery the heading is consulted even with a check pending; outside it, a pending
    // check rules the heading out.
    if (!recentre && heading_may_decide) recentre = preview_heading_along(lanes, t0, in.heading);
  } else if (heading_may_decide && !in.check_pending) {
    recentre = preview_heading_along(lanes, t0, in.heading);
  }
  const double limit = !in.long_truck ? in.lat_limit_m : (in.recovering ? in.coach_turn_limit_m : in.long_wb_lat_limit_m);
  // At 6 m/s a long truck in recovery does not fail, whatever its offset; out of recovery that
  // speed is over the floor of 4.
  const double speed_floor = in.long_truck && in.recovering ? 6.8 : 4.0;
  if (off > limit && in.speed > speed_floor && !recentre) {
    return native::native_failure(native::NativeErrorKind::LaneDeparture);
  }
  return recentre;
}

}  // namespace drovara::gps::gps_drive
