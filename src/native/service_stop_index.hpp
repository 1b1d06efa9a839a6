#pragma once
// The world's service places (gas stations, truck stops, hotels, parkings) read from the loaded
// map: the map's item-address array and its identity, the service spawn points of one prefab
// item, and the index over every item. The build reads up to two million items and belongs on a
// worker thread with a reader of its own.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "native/game_build.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"

namespace drovara::native::itinerary {

inline constexpr std::uint64_t kMapItemArrayHeader = 24;  // in the map object: data, count, capacity
inline constexpr std::uint64_t kMaxMapItems = 2000000;
inline constexpr std::uint64_t kMapItemChunk = 4096;  // item addresses per read
inline constexpr std::uint64_t kMapItemHeadBytes = 48;
inline constexpr std::uint8_t kTriggerItemKind = 34;
inline constexpr std::uint64_t kTriggerTokensOffset = 416;  // eight u64 action tokens
inline constexpr std::uint64_t kTriggerTokenCount = 8;
inline constexpr std::uint64_t kHudParkingToken = 0x18991b7a99e279c;  // the action "hud_parking"
inline constexpr double kServiceCoordinateLimit = 5e5;                // m; exclusive

// The located item array of one loaded map; all four fields together are the map's identity.
struct MapItems {
  std::uint64_t module_base = 0;
  std::uint64_t map_object = 0;
  std::uint64_t items = 0;       // the array of item addresses
  std::uint64_t item_count = 0;  // 1 to min(capacity, 2000000)
  friend bool operator==(const MapItems&, const MapItems&) = default;
};

struct ServicePoint {
  std::uint32_t kind = 0;  // the game's spawn-point kind
  double x = 0, z = 0;     // world m
  friend bool operator==(const ServicePoint&, const ServicePoint&) = default;
};

struct ServiceStop {
  std::string_view kind;  // "gas_station", "truck_stop", "hotel" or "parking" (static texts)
  std::uint64_t item = 0;
  double x = 0, z = 0;  // world m, finite, below 5e5 in magnitude
  bool rest = false;
  bool fuel = false;
  bool trigger = false;  // from a parking trigger rather than a prefab's spawn point
  friend bool operator==(const ServiceStop&, const ServiceStop&) = default;
};

struct ServiceStopIndex {
  std::vector<ServiceStop> entries;  // item order, then spawn-point order
  std::uint64_t module_base = 0;     // the MapItems identity; all 0 when no map was found
  std::uint64_t map_object = 0;
  std::uint64_t items = 0;
  std::uint64_t item_count = 0;
  // The walk stopped before the last item (an item-address chunk could not be read): the entries
  // are real but some are missing, so the index is to be built again.
  bool partial = false;
  friend bool operator==(const ServiceStopIndex&, const ServiceStopIndex&) = default;
};

using ServiceKindName = std::optional<std::string_view> (*)(std::uint32_t kind);

// The names of the spawn-point kinds: 3 gas station, 5 truck stop, 8 hotel, 10 parking.
std::optional<std::string_view> service_kind_name(std::uint32_t kind);
// The kinds where a truck refuels: gas stations and truck stops.
std::optional<std::string_view> fuel_kind_name(std::uint32_t kind);
// The kinds where a driver rests: truck stops, hotels and parkings.
std::optional<std::string_view> rest_kind_name(std::uint32_t kind);

// The map's item array; none for a game other than "eut2" and for a map or array that is absent
// or whose count is 0 or above min(capacity, 2000000). Read errors unchanged.
MemoryResult<std::optional<MapItems>> locate_map_items(const NativeRead& reader, std::uint64_t module_base,
                                                       const GameBuild& build);

// The service places of a prefab item that `name` names, placed in the world, in spawn-point
// order; empty for another item kind or a descriptor outside the accepted ranges. NoCurve for a
// placement whose rotation is not a unit quaternion; read errors unchanged.
NativeResult<std::vector<ServicePoint>> read_prefab_service_points(const NativeRead& reader, std::uint64_t item,
                                                                   ServiceKindName name);

// Every service place of the loaded map. Fails only when locating the map fails; a single item's
// failure skips it, and a failed chunk of item addresses ends the walk with `partial` set.
MemoryResult<ServiceStopIndex> build_service_stop_index(const NativeRead& reader, std::uint64_t module_base,
                                                        const GameBuild& build);

// Whether an index is to be (re)built for the map located now: another identity (any of the four
// fields), no entries, or a walk that stopped early.
bool index_needs_rebuild(const ServiceStopIndex& index, const MapItems& map_items);

// The identity an index was built from.
MapItems index_identity(const ServiceStopIndex& index);

}  // namespace drovara::native::itinerary
