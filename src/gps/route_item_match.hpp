#pragma once
// Which route items a lane lies on: the hand-over and manoeuvre checks and the lane path all ask
// the same question, so they share one answer.

#include <cstddef>
#include <span>
#include <vector>

#include "native/gps_route.hpp"
#include "shm/lane_curve.hpp"
#include "shm/snapshot.hpp"

namespace drovara::gps::gps_drive {

// Positions, in list order, of the items starting within 4 m of `lane_start`, ending within 4 m
// of `lane_end`, and whose height interpolated at `t` lies within 12 m of the truck's pos_y.
std::vector<std::size_t> matching_route_items(std::span<const native::itinerary::RouteItem> items,
                                              shm::Vec2 lane_start, shm::Vec2 lane_end,
                                              const shm::TelemetrySnapshot& telemetry, double t);

}  // namespace drovara::gps::gps_drive
