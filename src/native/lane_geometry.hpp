#pragma once
// Walks along a lane's driving line and projections onto it, over shm's curve evaluation. Pure
// functions: no game memory, no state, no allocation.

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

// The parameter of the driving-line point nearest to (x, z) near the arc length `hint` (m from
// the lane's start), within `limit` metres of the line. Recheck for a bad length or hint and
// when nothing within the limit was found; NoCurve when an evaluation fails.
NativeResult<double> project_point_near(const LaneCurve& lane, double x, double z, double hint, double limit);

}  // namespace drovara::native::itinerary
