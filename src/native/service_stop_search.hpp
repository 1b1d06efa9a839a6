#pragma once
// The places ahead of the truck along the GPS route where it can rest and where it can refuel,
// nearest first: the service spawn points of the map items on the route's nodes, and, with a
// world index, every indexed place within 120 m of the route.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "native/service_stop_index.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::native::itinerary {

struct ServiceStopCandidate {
  std::string kind;  // "gas_station", "truck_stop", "hotel" or "parking"
  std::uint64_t item = 0;
  double world_x = 0;
  double world_z = 0;
  double route_dist_m = 0;  // along the route from the truck (from its place entry when not found on it)
  double lateral_m = 0;     // positive right of the direction of travel; 0 without a direction
  bool is_trigger = false;
  bool is_detour = false;
  friend bool operator==(const ServiceStopCandidate&, const ServiceStopCandidate&) = default;
};

struct ServiceStopCandidates {
  std::vector<ServiceStopCandidate> rest;  // truck stops, hotels, parkings
  std::vector<ServiceStopCandidate> fuel;  // gas stations, truck stops
  friend bool operator==(const ServiceStopCandidates&, const ServiceStopCandidates&) = default;
};

inline constexpr std::uint64_t kServiceSearchEntries = 2500;  // route entries walked at most
inline constexpr std::size_t kServiceRouteSegments = 1200;    // segments kept for the index pass
inline constexpr double kServiceIndexBand = 120;              // m from the route
inline constexpr double kServiceLeftPenalty = 60;             // m added for a place far to the left

// The one place of a map item kept for one list: the point nearest the route line, a place more
// than 12 m to the left counting 35 m more; none beyond 120 m or less than 5 m along.
std::optional<ServiceStopCandidate> pick_item_service_point(const std::vector<ServicePoint>& points,
                                                            ServiceKindName name, std::uint64_t item, shm::Vec2 node,
                                                            std::optional<shm::Vec2> direction, double travelled);

// The rest and fuel places up to `search_distance` m along the route. No route is two empty
// lists; read errors of the route chain are returned, and a cached route that the game rewrote in
// place is Rerouting (the cache is cleared). The index, when given, is only read.
NativeResult<ServiceStopCandidates> find_service_stops(const NativeRead& reader, std::uint64_t module_base,
                                                       const GameBuild& build, double navigation_distance,
                                                       double search_distance, std::optional<shm::Vec2> probe,
                                                       RouteCache* cache, const ServiceStopIndex* index);

// The order of both lists: ascending route distance, a place more than 12 m left of the route
// counting 60 m farther; stable.
void sort_service_candidates(std::vector<ServiceStopCandidate>& candidates);

}  // namespace drovara::native::itinerary
