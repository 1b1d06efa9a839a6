/*
 * Picks out the route items a lane runs along, testing both ends in plan view and the height at
 * one parameter.
 */
#include "gps/route_item_match.hpp"

#include <cmath>

#include "util/plane_math.hpp"

namespace drovara::gps::gps_drive {

namespace {
bool within_4m(shm::Vec2 a, shm::Vec2 b) { return util::planar_distance(a, b) <= 4.0; }
}  // namespace

std::vector<std::size_t> matching_route_items(std::span<const native::itinerary::RouteItem> items,
                                              shm::Vec2 lane_start, shm::Vec2 lane_end,
                                              const shm::TelemetrySnapshot& telemetry, double t) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    // `t` runs from the item's start to its end: heights 10 and 14 at 0.5 give 12, so a truck at
    // 24 still matches.
    const double height = item.start_y + t * (item.end_y - item.start_y);
    // A NaN height fails the comparison and so never matches.
    if (within_4m(item.start, lane_start) && within_4m(item.end, lane_end) &&
        std::abs(height - telemetry.pos_y) <= 12.0) {
      out.push_back(i);
    }
  }
  return out;
}

}  // namespace drovara::gps::gps_drive
