#pragma once
// The game's GPS route: the navigation object's array of route entries (one per map node the
// route passes), the truck's place on it, and the route steps (one per map item crossed) around
// and ahead of the truck. The game may replace its route while it is read; the caller's
// RouteCache keeps a copy of the array and tells a changed route (Rerouting) from a new one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "native/game_build.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::native::itinerary {

inline constexpr std::uint64_t kNavigationObjectField = 16720;  // in the navigation global
inline constexpr std::uint64_t kRouteArrayHeader = 88;          // in the navigation object
inline constexpr std::uint64_t kRouteEntrySize = 32;
inline constexpr std::uint64_t kRouteEntryRemaining = 20;  // f32, metres to the destination
inline constexpr std::uint64_t kRouteNodeReadSize = 56;
inline constexpr std::uint64_t kMaxRouteEntries = 100000;

// One route step: the map item (road or junction) joining two neighbouring route nodes.
struct RouteItem {
  shm::Vec2 start;  // m
  shm::Vec2 end;
  std::uint64_t item = 0;  // the game map item's address
  double start_y = 0;      // m
  double end_y = 0;
  friend bool operator==(const RouteItem& a, const RouteItem& b) {
    return a.start.x == b.start.x && a.start.z == b.start.z && a.end.x == b.end.x && a.end.z == b.end.z &&
           a.item == b.item && a.start_y == b.start_y && a.end_y == b.end_y;
  }
};

struct GpsRoute {
  std::optional<std::size_t> place;  // index in items of the step ending at the truck's place entry
  std::vector<RouteItem> items;      // driving order, from up to five entries behind the truck
  bool continuation_switch = true;   // the route's holder may change it
  bool reaches_end = false;          // the items run on to the route's last entry
  friend bool operator==(const GpsRoute&, const GpsRoute&) = default;
};

// One route follower's copy of the route array, filled and checked by read_gps_route.
struct RouteCache {
  bool valid = false;
  std::uint64_t module_base = 0;
  std::uint64_t navigation = 0;
  std::uint64_t entries_address = 0;
  std::uint64_t entry_count = 0;
  std::optional<std::size_t> place_hint;  // route entry index
  Bytes entries;                          // entry_count * 32 bytes
};

// The route array as the game holds it now, with the truck's place on it: through the cache's copy
// when the cache names the same array (its place hint is used and updated), else read anew into
// the cache (without a cache nothing is copied). NoRoute without a usable route; read errors
// unchanged.
struct RouteArray {
  std::uint64_t navigation_at = 0;  // the navigation global's field holding the navigation object
  std::uint64_t navigation = 0;
  std::uint64_t entries = 0;  // the array's data
  std::uint64_t count = 0;
  const Bytes* copy = nullptr;  // the cache's entries, when cached
  std::size_t place = 0;        // the truck's place entry
};
// `navigation_global`, when given, is the map navigation global's word as the caller read it
// already (what read_address of its address answered), so the read starts from it.
NativeResult<RouteArray> open_route_array(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                          double navigation_distance, std::optional<shm::Vec2> probe,
                                          RouteCache* cache,
                                          const MemoryResult<std::uint64_t>* navigation_global = nullptr);

// The route around and ahead of the truck. `navigation_distance` is the telemetry's remaining
// route distance (m), `horizon` the route distance ahead the caller wants covered, `probe` the
// truck's (x, z). NoRoute without a usable route; Rerouting when the route changed during the
// read (a changed cached entry also invalidates the cache); read errors unchanged.
// `navigation_global` as for open_route_array.
NativeResult<GpsRoute> read_gps_route(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                      double navigation_distance, double horizon, std::optional<shm::Vec2> probe,
                                      RouteCache* cache,
                                      const MemoryResult<std::uint64_t>* navigation_global = nullptr);

// The route entry index of the truck's place: the first entry not farther from the destination
// than `navigation_distance`, moved to the entry nearest `probe` when that one lies more than
// 250 m away. Never fails for lack of a match; read errors, and an entry beyond the copy's end
// (SliceOutOfBounds), are returned.
NativeResult<std::size_t> find_place_on_route(const NativeRead& reader, std::uint64_t entries_address,
                                              std::uint64_t entry_count, const Bytes* entries_copy,
                                              double navigation_distance, std::optional<shm::Vec2> probe,
                                              std::optional<std::size_t> hint);

// For a walk of the cached route from entry `index` on: compares the 32 entries from `index` with
// the game once `index` reaches `checked_end` (entries below it were compared in this walk) and
// moves `checked_end` past them. The failure, none when they match: a difference invalidates the
// cache and is Rerouting; read errors unchanged.
std::optional<NativeError> check_route_window(const NativeRead& reader, RouteCache& cache, std::uint64_t index,
                                              std::uint64_t& checked_end);

// The planar position of entry `index`'s map node; none when anything on the way cannot be read.
std::optional<shm::Vec2> route_entry_point(const NativeRead& reader, std::uint64_t entries_address,
                                           const Bytes* entries_copy, std::uint64_t index);

}  // namespace drovara::native::itinerary
