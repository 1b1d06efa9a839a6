#include "world/road_lanes.hpp"

#include "native/road_items.hpp"

namespace drovara::world {

std::optional<shm::Vec2> GameRoadLanes::travel_direction(const native::NativeRead& reader,
                                                         const native::itinerary::RouteItem& item) const {
  auto direction = native::itinerary::get_travel_direction(reader, item);
  if (!direction) return std::nullopt;
  return *direction;
}

std::optional<native::LaneCurve> GameRoadLanes::road_lane(const native::NativeRead& reader,
                                                          const native::itinerary::RouteItem& item,
                                                          const native::LaneCurve& approach) const {
  // The narrowest lateral fit: a sign belongs to the lane it was bound to, not to a neighbour.
  auto lane = native::itinerary::make_road_lane_curve(reader, item, approach, native::itinerary::JunctionMode::Tight);
  if (!lane) return std::nullopt;
  return *lane;
}

}  // namespace drovara::world
