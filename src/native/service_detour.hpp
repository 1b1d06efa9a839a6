#pragma once
// A detour off the GPS route to a service place of the world index: a bounded best-first search
// over the game's road graph (map nodes joined by roads and junctions) from the route step the
// truck is on toward each of the nearest qualifying places in turn.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/junction_reader.hpp"
#include "native/native_read.hpp"
#include "native/service_stop_index.hpp"
#include "native/service_stop_search.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::native::itinerary {

inline constexpr std::size_t kDetourCandidates = 5;
inline constexpr double kDetourMinRadius = 50;    // m: a smaller search radius plans nothing
inline constexpr double kDetourMinDistance = 25;  // m: a place this near is no detour
inline constexpr double kDetourReach = 65;        // m: a node this near the place reaches it
inline constexpr double kDetourArrive = 25;       // m: a node this near ends the search
inline constexpr std::size_t kDetourExpansions = 1200;
inline constexpr std::size_t kDetourExpansionsAfterReach = 80;

struct ServiceDetour {
  ServiceStopCandidate candidate;  // is_detour set
  std::vector<RouteItem> lanes;    // the anchor step, then the detour's steps in driving order
  double detour_length = 0;        // m, equal to candidate.route_dist_m
};

// Where next_detour_candidate goes on in the stop list.
struct DetourCandidateCursor {
  std::size_t next = 0;
};

struct DetourCandidate {
  std::size_t index = 0;  // in the stop list
  double distance = 0;    // m, straight from the truck
};

// The next entry from the cursor on that has the wanted flag, is not left out, and lies between
// 25 m and `search_radius` from the truck; none at the end of the list.
std::optional<DetourCandidate> next_detour_candidate(std::span<const ServiceStop> stops, DetourCandidateCursor& cursor,
                                                     bool want_rest, const std::unordered_set<std::uint64_t>* left_out,
                                                     shm::Vec2 position, double search_radius);

// The detour to the nearest of up to five qualifying places that the search reaches, or none.
// Junction lanes are used only when open to `access_mask` (0x40 truck, 0x20 car). Never fails.
std::optional<ServiceDetour> plan_service_detour(const NativeRead& reader, std::uint64_t module_base,
                                                 const GameBuild& build, double navigation_distance, shm::Vec2 position,
                                                 shm::Vec2 heading, std::span<const ServiceStop> stops, bool want_rest,
                                                 double search_radius,
                                                 const std::unordered_set<std::uint64_t>* left_out,
                                                 RouteCache* route_cache, JunctionLaneCache* junction_cache,
                                                 std::uint32_t access_mask);

}  // namespace drovara::native::itinerary
