#pragma once
// Small numeric helpers of the ground plane and of values that may be NaN. The game's ground is
// the (x, z) plane; its points come as several record types, each with members x and z.

#include <cmath>
#include <numbers>

namespace drovara::util {

// min and max that keep the first argument when the two cannot be compared (either is NaN): a
// running cap or demand stays what it was when a new term is not a number.
constexpr double min_keeping_first(double first, double other) { return other < first ? other : first; }
constexpr double max_keeping_first(double first, double other) { return other > first ? other : first; }

// min and max where a NaN on one side yields the other side (NaN only when both are).
inline double min_ignoring_nan(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : (b < a ? b : a);
}
inline double max_ignoring_nan(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : (a < b ? b : a);
}

// The distance of two points on the ground, metres; the heights do not count.
template <class A, class B>
double planar_distance(const A& a, const B& b) {
  return std::hypot(a.x - b.x, a.z - b.z);
}

// A ground point in the frame of a body standing at (origin_x, origin_z) with the game's heading
// in turns (0 faces -z, a quarter turn faces -x): metres to its right and ahead of it.
struct HeadingFramePoint {
  double right = 0;
  double ahead = 0;
};
inline HeadingFramePoint to_heading_frame(double x, double z, double origin_x, double origin_z, double heading_turns) {
  const double theta = heading_turns * 2.0 * std::numbers::pi;
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  const double dx = x - origin_x;
  const double dz = z - origin_z;
  return {c * dx - s * dz, -(s * dx + c * dz)};
}

}  // namespace drovara::util
