#pragma once
// A lane as a cubic curve in the horizontal plane (x, z), with an optional height profile and a
// lateral offset that changes along the curve, and the three evaluation functions every piece of
// geometry shares. So many callers compare the results against thresholds that the constants and
// the failure results below are part of the contract. Pure functions: no locks, no allocation.

#include <optional>

namespace drovara::shm {

struct Vec2 {
  double x = 0.0;
  double z = 0.0;
};

struct LaneHeight {
  double start_y = 0.0;
  double end_y = 0.0;
  double start_handle_y = 0.0;  // vertical component of the start handle
  double end_handle_y = 0.0;    // vertical component of the end handle
};

// Bezier control points: start, start + start_handle, end - end_handle, end.
struct LaneCurve {
  Vec2 start;
  Vec2 end;
  Vec2 start_handle;
  Vec2 end_handle;
  double lateral_offset = 0.0;  // metres at the start, along the left normal (-w.z, w.x)
  double offset_change = 0.0;   // growth of the offset from start to end, metres
  std::optional<LaneHeight> height;
};

struct CurveSample {
  double x = 0.0;
  double z = 0.0;
  double tx = 0.0;  // unit tangent, direction of increasing t
  double tz = 0.0;
};

// The point and unit tangent of the offset lane at t (not clamped); none where the curve is
// degenerate (a derivative shorter than 1e-5 or not finite).
std::optional<CurveSample> lane_curve_point(const LaneCurve& curve, double t, double extra_offset);

// The height at t; none without a finite height profile.
std::optional<double> lane_curve_height(const LaneCurve& curve, double t);

// The parameter in [0, 1] of the lane point nearest to (x, z): 25 coarse samples, then ten
// ternary steps inside the bracket of the best one. None when any evaluation is none.
std::optional<double> lane_curve_nearest_param(const LaneCurve& curve, double x, double z);

}  // namespace drovara::shm
