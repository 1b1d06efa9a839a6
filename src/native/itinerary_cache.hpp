#pragma once
// ItineraryCache: what the lane and route readers keep between GPS drive steps, owned by the
// controller. The route items and road-item records join it with the route reader.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "native/gps_route.hpp"
#include "native/kept_road_joins.hpp"
#include "native/lane_record.hpp"
#include "native/road_items.hpp"

namespace drovara::native {

struct ItineraryCache {
  // Lanes decoded during one attempt, by the address of their record. Emptied before every
  // attempt so a failed attempt's reads are never reused; clear() keeps the buckets.
  std::unordered_map<std::uint64_t, LaneCurve> lane_memo;

  // The route ahead as last read from the game, reused while the truck stays near it and it still
  // reaches the route horizon ahead (or the route's end). The navigation distance and
  // destination it was read for tell a new route from the old one: the game may give a new
  // destination without the truck leaving the old route's items.
  std::optional<std::vector<itinerary::RouteItem>> cached_route_items;
  bool cached_route_reaches_end = false;  // the cached items run on to the route's last entry
  double cached_route_nav_distance_m = 0;
  std::optional<std::string> cached_route_destination;  // the destination's id, when known
  // The lanes found for road steps, per session.
  itinerary::RoadInfoCache road_items;
  // The road steps ahead joined in earlier cycles, looked at again before each use.
  itinerary::KeptRoadJoins road_joins;
};

}  // namespace drovara::native
