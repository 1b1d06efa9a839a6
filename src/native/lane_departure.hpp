#pragma once
// The truck on a chain of lanes ahead of it: which lane it is on and where, and whether a truck
// that is off its lane's driving line is on its way back to it. Pure geometry on lane records; no
// game memory and no state.

#include <cstddef>
#include <span>

#include "native/lane_record.hpp"

namespace drovara::native::itinerary {

// The truck as both questions see it.
struct TruckMotion {
  double x = 0, z = 0;  // planar world position, m
  float heading = 0;    // telemetry heading, turns; forward (-sin 2 pi h, -cos 2 pi h)
  double speed = 0;     // m/s
  bool yaw_known = false;
  double yaw_rate = 0;        // rad/s, positive as the heading angle grows
  double steering_input = 0;  // only its sign counts, against the yaw rate's
};

struct LaneChainPlace {
  std::size_t lane = 0;  // index in the chain
  double t = 0;          // curve parameter on it
};

// The lane of the chain (connected, in driving order) the truck stands level with and heads
// along, off its line no more than its speed and the chain allow. NoMatch when there is none or
// the candidates are more than one lane apart; NoCurve when a lane cannot be evaluated.
// `tolerant` is the lookahead's loose mode.
NativeResult<LaneChainPlace> locate_on_lane_chain(std::span<const LaneCurve> lanes, const TruckMotion& truck,
                                                  bool tolerant);

// Whether the truck, `lateral` m off the first lane's line at parameter t (signed as C.z T.x -
// C.x T.z), will be back within tolerance 0.7 s from now, following `lanes` from the first on.
// Any failure, and an empty chain, answer no.
bool check_returning_to_lane(std::span<const LaneCurve> lanes, double t, const TruckMotion& truck, double lateral,
                             bool tolerant);

}  // namespace drovara::native::itinerary
