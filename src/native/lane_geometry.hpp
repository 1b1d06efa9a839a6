#pragma once
// Walks along a lane's driving line and projections onto it, over shm's curve evaluation. Pure
// functions: no game memory, no state, no allocation.

#include <optional>
#include <span>

#include "native/lane_record.hpp"

namespace drovara::native::itinerary {

struct CurveAdvance {
  double t = 0;         // the parameter reached
  double leftover = 0;  // the part of the distance that did not fit on the lane, m
};

// Moves from parameter t by the distance d (m) along the driving line, in chord steps of
// clamp(d / (3 length), 1/512, 1/12). t >= 1 is (1, d) without evaluating; a NaN t or a failed
// evaluation is NoCurve.
NativeResult<CurveAdvance> advance_along_curve(const LaneCurve& lane, double t, double d);
// The same walk for a caller that already holds the lane's point at t (`here`, as
// shm::lane_curve_point(lane.geometry, t, 0) gives it), which is then not evaluated again.
NativeResult<CurveAdvance> advance_along_curve_from(const LaneCurve& lane, double t, shm::CurveSample here, double d);

// The parameter of the driving-line point nearest to (x, z) near the arc length `hint` (m from
// the lane's start), within `limit` metres of the line. Recheck for a bad length or hint and
// when nothing within the limit was found; NoCurve when an evaluation fails.
NativeResult<double> project_point_near(const LaneCurve& lane, double x, double z, double hint, double limit);

// Whether a lane that ends at `end` runs on into one that starts at `start`: the points within
// 1.5 m and the tangents' dot at least 0.94. A NaN distance or dot does not join.
bool lane_end_meets_start(const shm::CurveSample& end, const shm::CurveSample& start);
// Whether lane `next` continues lane `previous` by that rule; none when an end cannot be evaluated.
std::optional<bool> lane_runs_on(const shm::LaneCurve& previous, const shm::LaneCurve& next);

// True when each lane joins the next by that rule. An empty list or a single lane is connected;
// a failed evaluation is not.
bool check_chain_connected(std::span<const LaneCurve> lanes);

// True when lane a lies on the final part of lane b: the ends meet within 0.6 m, and a's start and
// middle lie on b in that order, within 0.6 m, with tangents' dot at least 0.98. Not symmetric:
// a short lane on a long lane's tail passes as (short, long) only.
bool check_curve_on_tail(const LaneCurve& a, const LaneCurve& b);

// The planar direction (x, z) of the game's forward axis (0, 0, -1) turned by the quaternion
// (w, x, y, z), not normalised; none when the squared norm is not finite or off 1 by 0.02 or more.
std::optional<shm::Vec2> quaternion_forward_xz(double w, double x, double y, double z);

}  // namespace drovara::native::itinerary
