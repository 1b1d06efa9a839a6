#pragma once
// The trip's figures: each service stop the world's trip makes the truck pull into, served by the
// game (refuelled, rested) where the truck stood, judged by the game's own "trip" lines against
// the stop's place in the world file.

#include <vector>

#include "drive_figures.hpp"
#include "drive_world.hpp"

namespace drovara::tools {

// Served within this of the stop's place: the controller stops the truck within its stop radius
// (22 m fuel, 24 m rest), and the game serves a truck standing within 25 m.
inline constexpr double kStopServedWithinM = 25;

std::vector<Figure> trip_figures(const RouteWorld& world, const std::vector<DriveJudge::TripEvent>& events);

}  // namespace drovara::tools
