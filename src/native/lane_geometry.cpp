/*
 * Finds places on a lane's driving line by sampling the curve at a parameter from 0 to 1, and
 * judges from sampled ends and tangents whether lanes join or overlap. Distance is turned into a
 * parameter by walking chords, and a point by Newton steps with a window scan behind them. The
 * walks and the projection pass a failed sample up as an error, while the overlap and chain tests
 * take it as a no. The chain test rests on the pairwise one, so both use the same join limits.
 */
#include "native/lane_geometry.hpp"
#include "util/plane_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace drovara::native::itinerary {

namespace {

NativeResult<shm::CurveSample> point_at(const LaneCurve& lane, double t) {
  const auto p = shm::lane_curve_point(lane.geometry, t, 0.0);
  if (!p) return native_failure(NativeErrorKind::NoCurve);
  return *p;
}

struct NewtonStep {
  bool stalled = false;  // the finite-difference speed was below 0.1
  double t = 0;
};

// One Newton step towards (x, z) from t, the speed taken from differences at +-0.001.
NativeResult<NewtonStep> newton_step(const LaneCurve& lane, double t, double x, double z, double lo, double hi) {
  const auto p = point_at(lane, t);
  if (!p) return native_failure(p.error());
  // At either end one difference is cut off at 0 or 1, and dividing by the real tp - tm keeps the
  // speed right there.
  const double tp = std::min(t + 0.001, 1.0);
  const double tm = std::max(t - 0.001, 0.0);
  const auto pp = point_at(lane, tp);
  if (!pp) return native_failure(pp.error());
  const auto pm = point_at(lane, tm);
  if (!pm) return native_failure(pm.error());
  const double speed = ((pp->x - pm->x) * p->tx + (pp->z - pm->z) * p->tz) / (tp - tm);
  // Written as a negation so that a NaN speed also counts as a stall; the division below then has
  // a divisor of at least 0.1.
  if (!(speed >= 0.1)) return NewtonStep{true, t};
  const double along = (x - p->x) * p->tx + (z - p->z) * p->tz;
  // The speed is in metres per unit of t: at 100, a point 3 m further along the tangent moves t by
  // 0.03.
  return NewtonStep{false, std::clamp(t + along / speed, lo, hi)};
}

}  // namespace

NativeResult<CurveAdvance> advance_along_curve(const LaneCurve& lane, double t, double d) {
  if (t >= 1.0) return CurveAdvance{1.0, d};
  if (std::isnan(t)) return native_failure(NativeErrorKind::NoCurve);
  const auto here = point_at(lane, t);
  if (!here) return native_failure(here.error());
  return advance_along_curve_from(lane, t, *here, d);
}

NativeResult<CurveAdvance> advance_along_curve_from(const LaneCurve& lane, double t, shm::CurveSample here, double d) {
  if (t >= 1.0) return CurveAdvance{1.0, d};
  if (std::isnan(t)) return native_failure(NativeErrorKind::NoCurve);
  double step = d / (3.0 * lane.length);
  // 0 / 0 gives NaN, which std::clamp would hand back unchanged. With 30 m to go on a 100 m lane,
  // 0.1 is cut to 1/12; the lower bound ends a walk from 0 within about 512 chords.
  step = std::isnan(step) ? 1.0 / 512.0 : std::clamp(step, 1.0 / 512.0, 1.0 / 12.0);
  for (;;) {
    const double g = std::min(t + step, 1.0);
    const auto next = point_at(lane, g);
    if (!next) return native_failure(next.error());
    const double c = util::planar_distance(here, *next);
    // Interpolates inside the chord: with 2 m left on a 5 m chord from 0.20 to 0.25 the answer is
    // 0.22. The c > 0 test keeps a zero-length chord out of the division.
    if (c > 0 && d <= c) return CurveAdvance{t + (g - t) * d / c, 0.0};
    d -= c;
    if (g >= 1.0) return CurveAdvance{1.0, d};
    t = g;
    here = *next;
  }
}

NativeResult<double> project_point_near(const LaneCurve& lane, double x, double z, double hint, double limit) {
  const double length = lane.length;
  // A hint up to 2 m beyond either end is accepted and then clamped to that end; the negated
  // length test also refuses NaN.
  if (!(length > 0) || !std::isfinite(length) || !std::isfinite(hint) || hint < -2.0 || hint > length + 2.0) {
    return native_failure(NativeErrorKind::Recheck);
  }
  const double s = std::clamp(hint, 0.0, length);
  // This assumes t grows evenly with distance. Where it does not, the point may miss the limit,
  // and the slower walk supplies the start.
  const double t0 = s / length;
  const auto p0 = point_at(lane, t0);
  if (!p0) return native_failure(p0.error());

  // Newton from the hint's parameter, else from the arc-length walk; a start too far from the
  // point, a stall or a jump of more than 4 m falls back to the scan.
  std::optional<double> start;
  if (util::planar_distance(*p0, shm::Vec2{x, z}) < limit) {
    start = t0;
  } else {
    const auto walked = advance_along_curve(lane, 0.0, s);
    if (!walked) return native_failure(walked.error());
    const auto ps = point_at(lane, walked->t);
    if (!ps) return native_failure(ps.error());
    if (util::planar_distance(*ps, shm::Vec2{x, z}) < limit) start = walked->t;
  }
  if (start) {
    double t = *start;
    bool to_scan = false;
    for (int i = 0; i < 3 && !to_scan; ++i) {
      const auto step = newton_step(lane, t, x, z, 0.0, 1.0);
      if (!step) return native_failure(step.error());
      if (step->stalled) {
        to_scan = true;
        break;
      }
      t = step->t;
      // Measured from the start, not from the previous step, so three small steps cannot add up to
      // a drift onto another stretch of the curve.
      if (std::fabs(t - *start) * length > 4.0) to_scan = true;
    }
    if (!to_scan) {
      const auto p = point_at(lane, t);
      if (!p) return native_failure(p.error());
      if (util::planar_distance(*p, shm::Vec2{x, z}) < limit) return t;
    }
  }

  // Scan +-12 m around the hint's parameter, then refine inside that window.
  const double w = std::min(12.0 / length, 1.0);
  // On a 100 m lane the window is 0.12 either side, so a t0 of 0.05 scans 0 to 0.17. A lane of 12
  // m or less is scanned whole.
  const double a = std::clamp(t0 - w, 0.0, 1.0);
  const double b = std::clamp(t0 + w, 0.0, 1.0);
  double best = t0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (int i = 0; i <= 16; ++i) {
    const double t = a + i * (b - a) / 16.0;
    const auto p = point_at(lane, t);
    if (!p) return native_failure(p.error());
    const double dd = util::planar_distance(*p, shm::Vec2{x, z});
    if (dd < best_distance) {
      best_distance = dd;
      best = t;
    }
  }
  for (int i = 0; i < 3; ++i) {
    // The bounds are the window's, not 0 and 1, which keeps the refinement near the hint. A stall
    // here just keeps the best parameter so far.
    const auto step = newton_step(lane, best, x, z, a, b);
    if (!step) return native_failure(step.error());
    if (step->stalled) break;
    best = step->t;
  }
  const auto p = point_at(lane, best);
  if (!p) return native_failure(p.error());
  if (util::planar_distance(*p, shm::Vec2{x, z}) < limit) return best;
  return native_failure(NativeErrorKind::Recheck);
}

namespace {

double tangent_dot(const shm::CurveSample& a, const shm::CurveSample& b) { return a.tx * b.tx + a.tz * b.tz; }

// Lane b's point nearest to a's point at ta lies within 0.6 m with a tangent along a's; its
// parameter, or none.
std::optional<double> tail_point_on(const LaneCurve& a, double ta, const LaneCurve& b) {
  const auto pa = shm::lane_curve_point(a.geometry, ta, 0.0);
  if (!pa) return std::nullopt;
  const auto u = shm::lane_curve_nearest_param(b.geometry, pa->x, pa->z);
  if (!u) return std::nullopt;
  const auto pb = shm::lane_curve_point(b.geometry, *u, 0.0);
  if (!pb || !(util::planar_distance(*pa, *pb) < 0.6) || !(tangent_dot(*pa, *pb) >= 0.98)) return std::nullopt;
  return *u;
}

}  // namespace

bool lane_end_meets_start(const shm::CurveSample& end, const shm::CurveSample& start) {
  // A dot of 0.94 allows a bend of about 20 degrees between the unit tangents.
  return util::planar_distance(end, start) <= 1.5 && tangent_dot(end, start) >= 0.94;
}

std::optional<bool> lane_runs_on(const shm::LaneCurve& previous, const shm::LaneCurve& next) {
  const auto end = shm::lane_curve_point(previous, 1.0, 0.0);
  const auto start = shm::lane_curve_point(next, 0.0, 0.0);
  if (!end || !start) return std::nullopt;
  return lane_end_meets_start(*end, *start);
}

bool check_chain_connected(std::span<const LaneCurve> lanes) {
  for (std::size_t i = 1; i < lanes.size(); ++i) {
    if (!lane_runs_on(lanes[i - 1].geometry, lanes[i].geometry).value_or(false)) return false;
  }
  return true;
}

bool check_curve_on_tail(const LaneCurve& a, const LaneCurve& b) {
  const auto ea = shm::lane_curve_point(a.geometry, 1.0, 0.0);
  const auto eb = shm::lane_curve_point(b.geometry, 1.0, 0.0);
  if (!ea || !eb || !(util::planar_distance(*ea, *eb) < 0.6) || !(tangent_dot(*ea, *eb) >= 0.98)) return false;
  const auto u0 = tail_point_on(a, 0.0, b);
  if (!u0) return false;
  const auto um = tail_point_on(a, 0.5, b);
  // The start must come before the middle on b. For a 20 m lane on the tail of an evenly paced 100
  // m one, they fall near 0.8 and 0.9.
  return um && *u0 < *um;
}

std::optional<shm::Vec2> quaternion_forward_xz(double w, double x, double y, double z) {
  const double n = w * w + x * x + y * y + z * z;
  if (!std::isfinite(n) || !(std::fabs(n - 1.0) < 0.02)) return std::nullopt;
  // The identity quaternion gives (0, -1), and a quarter turn about y, with w and y both 0.7071,
  // gives (-1, 0).
  return shm::Vec2{-2.0 * (w * y + x * z), 2.0 * (x * x + y * y) - 1.0};
}

}  // namespace drovara::native::itinerary
