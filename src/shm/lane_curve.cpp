/*
 * Evaluates a lane's cubic curve: position with unit tangent, height, and the parameter nearest to
 * a given point. The nearest search calls the point evaluation repeatedly, so one degenerate
 * sample makes the whole search fail. Height is independent of both and ignores the lateral
 * offset. No state is kept between calls.
 */
#include "shm/lane_curve.hpp"

#include <cmath>

namespace drovara::shm {
namespace {

constexpr double kMinDerivative = 1e-5;

bool degenerate(double length) { return !std::isfinite(length) || length <= kMinDerivative; }

}  // namespace

std::optional<CurveSample> lane_curve_point(const LaneCurve& c, double t, double extra_offset) {
  const double s = 1.0 - t;
  const double cx = c.end.x - c.start.x, cz = c.end.z - c.start.z;
  const double dx = c.start_handle.x, dz = c.start_handle.z;
  const double ex = c.end_handle.x, ez = c.end_handle.z;

  // Weights of the first derivative for chord and handles. At t = 0 they are 0, 3, 0, so the
  // derivative is three times the start handle, and a zero handle makes that end degenerate
  // however long the lane is.
  const double a = 6.0 * t * s, b = 3.0 * s * (1.0 - 3.0 * t), e = 3.0 * t * (3.0 * t - 2.0);
  const double px = a * cx + b * dx + e * ex;
  const double pz = a * cz + b * dz + e * ez;
  const double u = std::hypot(px, pz);
  if (degenerate(u)) return std::nullopt;
  const double wx = px / u, wz = pz / u;

  // The offset change is eased, not linear: t = 0.25 gives 0.15625, so a change of 4 m has added
  // 0.625 m there. The slope is zero at both ends.
  const double smooth = t * t * (3.0 - 2.0 * t);
  const double o = extra_offset + c.lateral_offset + c.offset_change * smooth;

  CurveSample r;
  // A constant offset gives a parallel curve, so the centre line's direction serves and the second
  // derivative is not needed.
  if (c.offset_change == 0.0) {
    r.tx = wx;
    r.tz = wz;
  } else {
    const double od = 6.0 * c.offset_change * t * s;
    const double f = 6.0 * (1.0 - 2.0 * t), g = 3.0 * (6.0 * t - 4.0), h = 3.0 * (6.0 * t - 2.0);
    const double ppx = f * cx + g * dx + h * ex;
    const double ppz = f * cz + g * dz + h * ez;
    const double dot = ppx * wx + ppz * wz;
    // Derivative of the unit tangent: the second derivative without its part along the tangent,
    // divided by the speed u. The offset curve's derivative needs it because the normal turns
    // along the lane.
    const double wdx = (ppx - dot * wx) / u, wdz = (ppz - dot * wz) / u;
    const double qx = px - od * wz - o * wdz;
    const double qz = pz + od * wx + o * wdx;
    const double len = std::hypot(qx, qz);
    if (degenerate(len)) return std::nullopt;
    r.tx = qx / len;
    r.tz = qz / len;
  }

  // The Bezier polynomial regrouped around the start point: eased chord plus handle terms, which
  // vanish at t = 0 and t = 1.
  const double k = 3.0 * t * s;
  const double x = c.start.x + smooth * cx + k * (s * dx - t * ex);
  const double z = c.start.z + smooth * cz + k * (s * dz - t * ez);
  // The normal comes from the centre line's tangent, also when the offset changes.
  r.x = x - o * wz;
  r.z = z + o * wx;
  return r;
}

std::optional<double> lane_curve_height(const LaneCurve& c, double t) {
  if (!c.height) return std::nullopt;
  const LaneHeight& hp = *c.height;
  if (!std::isfinite(hp.start_y) || !std::isfinite(hp.end_y) || !std::isfinite(hp.start_handle_y) ||
      !std::isfinite(hp.end_handle_y))
    return std::nullopt;
  const double s = 1.0 - t;
  return hp.start_y + t * t * (3.0 - 2.0 * t) * (hp.end_y - hp.start_y) +
         3.0 * t * s * (s * hp.start_handle_y - t * hp.end_handle_y);
}

// Measures to the lane with its own lateral offset, since the extra offset passed is 0.
std::optional<double> lane_curve_nearest_param(const LaneCurve& c, double x, double z) {
  constexpr int kSamples = 24;
  constexpr int kTernarySteps = 10;
  const auto distance = [&](double t) -> std::optional<double> {
    const auto p = lane_curve_point(c, t, 0.0);
    if (!p) return std::nullopt;
    return std::hypot(p->x - x, p->z - z);
  };

  int best = 0;
  double best_d = 0.0;
  for (int i = 0; i <= kSamples; ++i) {
    const auto d = distance(static_cast<double>(i) / kSamples);
    if (!d) return std::nullopt;
    // Strictly smaller only: ties keep the lower index, and NaN never wins.
    if (i == 0 || *d < best_d) {
      best = i;
      best_d = *d;
    }
  }

  // The bracket spans both neighbours of the best sample, cut off at the curve's ends: best = 6
  // gives 5/24 to 7/24.
  double lo = best == 0 ? 0.0 : static_cast<double>(best - 1) / kSamples;
  double hi = best == kSamples ? 1.0 : static_cast<double>(best + 1) / kSamples;
  for (int step = 0; step < kTernarySteps; ++step) {
    const double m1 = (2.0 * lo + hi) / 3.0;
    const double m2 = (lo + 2.0 * hi) / 3.0;
    const auto d1 = distance(m1);
    if (!d1) return std::nullopt;
    const auto d2 = distance(m2);
    if (!d2) return std::nullopt;
    // Each step keeps two thirds of the bracket, so ten steps leave about 1.7 % of it. The
    // midpoint is returned, so even a point at the lane's start yields a value slightly above 0.
    if (*d1 < *d2) hi = m2;
    else lo = m1;
  }
  return (lo + hi) / 2.0;
}

}  // namespace drovara::shm
