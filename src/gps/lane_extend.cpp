#include "gps/lane_walk.hpp"

namespace drovara::gps::gps_drive {

// Placeholder until the planned-lane and route walks land: the path is never lengthened.
bool extend_lane_path(const LaneExtendContext&, std::vector<native::LaneCurve>&, double&, double, bool, std::uint64_t,
                      std::span<const native::itinerary::RouteItem>, bool&) {
  return false;
}

}  // namespace drovara::gps::gps_drive
