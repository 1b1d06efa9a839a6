/*
 * Samples the selected lane curves into one polyline with running distances, then answers position
 * and direction queries on it by distance. sample_selected_path appends a point and its distance
 * together, so both vectors stay the same length and the distances increase. point_at relies on
 * that order for its search, and tangent_at is built on point_at.
 */
#include "collision/path/selected_path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shm/lane_curve.hpp"

namespace drovara::collision::path {

namespace {

constexpr double kMaxJointGapM = 0.6;
constexpr double kMaxJointHeightStepM = 0.5;
constexpr double kMaxCurveLengthM = 20000;
constexpr double kMinPointSpacingM = 1e-8;
constexpr double kMinPathLengthM = 0.01;
constexpr double kTangentWindowM = 0.04;

bool height_known(const shm::LaneCurve& curve) {
  if (!curve.height) return false;
  const shm::LaneHeight& h = *curve.height;
  return std::isfinite(h.start_y) && std::isfinite(h.end_y) && std::isfinite(h.start_handle_y) &&
         std::isfinite(h.end_handle_y);
}

// Casting NaN, a negative or a too large double to an integer would be undefined, so these are
// caught first. The minimum of 1 also keeps the caller's division by the count valid, as when
// start_t is 1 and no length remains.
std::uint64_t saturating_count(double value) {
  if (!(value > 1)) return 1;  // also NaN
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

double length3(Vec3 v) { return std::sqrt(math::dot(v, v)); }

}  // namespace

RigPathResult<SelectedPath> sample_selected_path(std::span<const native::LaneCurve> curves, double start_t,
                                                 double horizon_m, double shift_m) {
  if (curves.empty() || curves.size() > kMaxSelectedCurves || !std::isfinite(start_t) || start_t < 0 ||
      start_t > 1) {
    return rig_path_error(RigPathErrorKind::InvalidSelectedPath);
  }
  SelectedPath path;
  double running = 0;
  bool reached = false;
  // Stops once the horizon is reached, so curves beyond it are neither sampled nor checked.
  for (std::size_t k = 0; k < curves.size() && !reached; ++k) {
    const shm::LaneCurve& curve = curves[k].geometry;
    const double length = curves[k].length;
    const double t0 = k == 0 ? start_t : 0.0;
    if (!height_known(curve)) return rig_path_error(RigPathErrorKind::GroundUnknown);
    if (!(length > 0 && length < kMaxCurveLengthM)) return rig_path_error(RigPathErrorKind::InvalidSelectedCurve);
    if (k > 0) {
      const shm::LaneCurve& previous = curves[k - 1].geometry;
      const auto end = shm::lane_curve_point(previous, 1.0, 0.0);
      const auto start = shm::lane_curve_point(curve, 0.0, 0.0);
      if (!end || !start) return no_curve_error();
      // Joints are compared on the unshifted centre lines, with the height step tested separately
      // below.
      if (std::hypot(end->x - start->x, end->z - start->z) > kMaxJointGapM) {
        return rig_path_error(RigPathErrorKind::PathGap);
      }
      if (!height_known(previous)) return rig_path_error(RigPathErrorKind::GroundUnknown);
      if (std::abs(previous.height->end_y - curve.height->start_y) > kMaxJointHeightStepM) {
        return rig_path_error(RigPathErrorKind::HeightGap);
      }
    }
    path.curves_used = k + 1;
    const std::uint64_t n = saturating_count(std::ceil(length * (1 - t0) / kPathSampleStepM));
    const double dn = static_cast<double>(n);
    for (std::uint64_t j = 0; j <= n; ++j) {
      const double t = t0 + static_cast<double>(j) * (1 - t0) / dn;
      const auto sample = shm::lane_curve_point(curve, t, shift_m);
      if (!sample) return no_curve_error();
      // A missing height becomes NaN, which the finite check on the point turns into an error.
      const double y = shm::lane_curve_height(curve, t).value_or(std::numeric_limits<double>::quiet_NaN());
      const Vec3 p{sample->x, y, sample->z};
      if (!math::is_finite(p)) return rig_geometry_error(math::GeometryErrorKind::NonfiniteGeometry);
      if (!path.points.empty()) {
        const double step = length3(p - path.points.back());
        // A curve often begins where the previous one ended; dropping the repeat keeps zero-length
        // segments out. A real gap within the joint limit is kept and adds to the distance.
        if (step < kMinPointSpacingM) continue;
        running += step;
      }
      path.points.push_back(p);
      path.distances.push_back(running);
      // The last point may lie past the horizon, so covered_m is capped at it below. Testing this
      // before the budget lets a path that just reaches the horizon pass.
      if (horizon_m <= running) {
        reached = true;
        break;
      }
      if (path.points.size() > kMaxPathPoints) return rig_path_error(RigPathErrorKind::SampleBudget);
    }
  }
  if (running < kMinPathLengthM || path.points.size() < 2) return rig_path_error(RigPathErrorKind::PathExhausted);
  path.covered_m = std::min(running, horizon_m);
  return path;
}

Vec3 point_at(const SelectedPath& path, double s) {
  const std::vector<double>& d = path.distances;
  if (path.points.size() < 2) return path.points.empty() ? Vec3{} : path.points.front();
  s = std::clamp(s, 0.0, d.back());
  const auto above = std::upper_bound(d.begin(), d.end(), s);
  std::size_t i = above == d.begin() ? 0 : static_cast<std::size_t>(above - d.begin()) - 1;
  // At the very end the search lands on the last point, which has no successor, so the last
  // segment is used with g = 1. With distances 0, 2, 5, s = 3 gives i = 1 and g = 1/3.
  i = std::min(i, path.points.size() - 2);
  const double g = d[i] >= d[i + 1] ? 0.0 : (s - d[i]) / (d[i + 1] - d[i]);
  const Vec3 a = path.points[i];
  const Vec3 b = path.points[i + 1];
  return a + g * (b - a);
}

math::GeometryResult<Vec3> tangent_at(const SelectedPath& path, double s) {
  const double last = path.distances.empty() ? 0.0 : path.distances.back();
  // At either end the window is cut to one side, so the direction there comes from half the
  // length.
  const Vec3 diff = point_at(path, std::min(s + kTangentWindowM, last)) - point_at(path, std::max(s - kTangentWindowM, 0.0));
  const double l = length3(diff);
  if (!(l >= 1e-9) || !std::isfinite(l)) return math::geometry_error(math::GeometryErrorKind::DegenerateRigDirection);
  return (1.0 / l) * diff;
}

}  // namespace drovara::collision::path
