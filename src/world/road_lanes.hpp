#pragma once
// RoadLanes: where the sign cap gets the lane that follows a GPS route item. GameRoadLanes
// answers from the road items in game memory; tests hand in their own.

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

// The road items in game memory: a read failure or a road that does not fit gives none, so the
// cap leaves that item out.
class GameRoadLanes final : public RoadLanes {
 public:
  std::optional<shm::Vec2> travel_direction(const native::NativeRead& reader,
                                            const native::itinerary::RouteItem& item) const override;
  std::optional<native::LaneCurve> road_lane(const native::NativeRead& reader, const native::itinerary::RouteItem& item,
                                             const native::LaneCurve& approach) const override;
};

}  // namespace drovara::world
