#pragma once
// RoadLanes: where the sign cap gets the lane that follows a GPS route item. The road-lane
// readers of game memory answer it; the stand-in knows no road, so only the truck's own lane
// counts.

#include <optional>

#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::world {

class RoadLanes {
 public:
  virtual ~RoadLanes() = default;
  // The unit direction of travel (x, z) along the item; none for a degenerate or off-route item.
  virtual std::optional<shm::Vec2> travel_direction(const native::NativeRead& reader,
                                                    const native::itinerary::RouteItem& item) const = 0;
  // The lane that follows the road item from its start to its end point, continuing `approach`,
  // with the narrowest lateral fit; none when the item is not a road that fits. Its start and
  // end points are exactly the item's.
  virtual std::optional<native::LaneCurve> road_lane(const native::NativeRead& reader,
                                                     const native::itinerary::RouteItem& item,
                                                     const native::LaneCurve& approach) const = 0;
};

class NoRoadLanes final : public RoadLanes {
 public:
  std::optional<shm::Vec2> travel_direction(const native::NativeRead&,
                                            const native::itinerary::RouteItem&) const override {
    return std::nullopt;
  }
  std::optional<native::LaneCurve> road_lane(const native::NativeRead&, const native::itinerary::RouteItem&,
                                             const native::LaneCurve&) const override {
    return std::nullopt;
  }
};

}  // namespace drovara::world
