/*
 * Builds a list of the fuel and rest places on the loaded map by reading the game's map items from
 * memory. build_service_stop_index finds the item array through locate_map_items and reads its
 * addresses in chunks; each item is then sorted by kind into prefabs, whose spawn points are
 * turned into world positions, and triggers, which may mark parking. An unreadable item is
 * skipped, while an unreadable chunk ends the walk and marks the index partial. The array's
 * identity is kept with the entries so that index_needs_rebuild can tell when the map has changed.
 */
#include "native/service_stop_index.hpp"

#include <cmath>

#include "native/checked_address.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_geometry.hpp"
#include "native/road_items.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr std::uint32_t kGasStationKind = 3;
constexpr std::uint32_t kTruckStopKind = 5;
constexpr std::uint32_t kHotelKind = 8;
constexpr std::uint32_t kParkingKind = 10;
// Byte offset of the kind within one spawn record; the four bytes end at 32, so they fit the
// shorter record size as well.
constexpr std::uint64_t kServiceSpawnKindOffset = 28;
constexpr std::string_view kGasStationName = "gas_station";
constexpr std::string_view kTruckStopName = "truck_stop";
constexpr std::string_view kHotelName = "hotel";
constexpr std::string_view kParkingName = "parking";

// Descriptor versions whose spawn layout is handled here: 22 and 23 use 32-byte records, 24 and 25
// use 36-byte ones.
bool service_prefab_version(std::uint32_t version) { return version >= 22 && version <= 25; }

// Refuses NaN, infinities and values at or past the limit on either side of zero.
bool usable_service_coordinate(double v) { return std::isfinite(v) && std::fabs(v) < kServiceCoordinateLimit; }

struct LocalServicePoint {
  std::uint32_t kind = 0;
  LocalVector at;
};

// The spawn points of the descriptor that `name` names, in their local frame.
NativeResult<std::vector<LocalServicePoint>> read_local_service_points(const NativeRead& reader,
                                                                       std::uint64_t descriptor, ServiceKindName name) {
  std::vector<LocalServicePoint> kept;
  const auto data = reader.read_bytes(descriptor, kPrefabDataBytes);
  if (!data) return native_failure(data.error());
  const auto count = field_u32(*data, kPrefabSpawnCountOffset);
  if (!count) return native_failure(count.error());
  // An empty result means there is nothing to use, as here or for an unhandled version or
  // implausible header values; a failed read is returned as an error instead.
  if (*count == 0) return kept;
  const auto version = field_u32(*data, kPrefabVersionOffset);
  if (!version) return native_failure(version.error());
  if (!service_prefab_version(*version)) return kept;
  const auto offset = field_u32(*data, kPrefabSpawnArrayOffset);
  if (!offset) return native_failure(offset.error());
  // The count is checked before it sizes the read below, which keeps that read small even if the
  // descriptor holds garbage.
  if (*count > kMaxSpawnPoints || *offset < 96 || *offset >= kPrefabArrayOffsetLimit) return kept;

  const std::uint64_t size = *version < 24 ? 32 : 36;
  const auto at = checked_add(descriptor, *offset);
  if (!at) return native_failure(at.error());
  const auto points = reader.read_bytes(*at, std::uint64_t{*count} * size);  // at most 512 * 36
  if (!points) return native_failure(points.error());
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t base = i * size;
    const auto kind = field_u32(*points, base + kServiceSpawnKindOffset);
    if (!kind) return native_failure(kind.error());
    // The name function doubles as the filter: a kind it has no name for is dropped before its
    // coordinates are decoded.
    if (!name(*kind)) continue;
    const auto x = field_f32(*points, base), y = field_f32(*points, base + 4), z = field_f32(*points, base + 8);
    if (!x) return native_failure(x.error());
    if (!y) return native_failure(y.error());
    if (!z) return native_failure(z.error());
    if (!std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*z)) continue;
    kept.push_back({*kind, {*x, *y, *z}});
  }
  return kept;
}

// Adds the entries of one prefab's points: at most one fuel and one rest place per item, the
// first of each in spawn-point order; a truck stop met first serves both.
void add_prefab_service_stops(std::vector<ServiceStop>& entries, std::uint64_t item,
                              const std::vector<ServicePoint>& points) {
  bool fuel_taken = false;
  bool rest_taken = false;
  const auto add = [&](std::string_view kind, const ServicePoint& p, bool rest, bool fuel) {
    entries.push_back(ServiceStop{kind, item, p.x, p.z, rest, fuel, false});
  };
  for (const ServicePoint& p : points) {
    if (!usable_service_coordinate(p.x) || !usable_service_coordinate(p.z)) continue;
    switch (p.kind) {
      case kGasStationKind:
        if (!fuel_taken) {
          add(kGasStationName, p, false, true);
          fuel_taken = true;
        }
        break;
      // A truck stop after a hotel is added for fuel only, since the hotel already covers rest.
      // The scan ends here because fuel and rest are then both covered.
      case kTruckStopKind:
        if (!rest_taken) {
          add(kTruckStopName, p, true, true);
        } else if (!fuel_taken) {
          add(kTruckStopName, p, false, true);
        }
        return;
      case kHotelKind:
      case kParkingKind:
        if (!rest_taken) {
          add(p.kind == kHotelKind ? kHotelName : kParkingName, p, true, false);
          rest_taken = true;
        }
        break;
      default:
        break;
    }
    if (fuel_taken && rest_taken) return;
  }
}

// The parking entry of a trigger item carrying the "hud_parking" action, from its 48-byte head.
std::optional<ServiceStop> read_parking_trigger(const NativeRead& reader, std::uint64_t item,
                                                std::span<const std::uint8_t> head) {
  // A failed read at any step gives none, so the trigger counts as not being parking.
  const auto tokens_at = checked_add(item, kTriggerTokensOffset);
  if (!tokens_at) return std::nullopt;
  const auto tokens = reader.read_bytes(*tokens_at, kTriggerTokenCount * 8);
  if (!tokens) return std::nullopt;
  bool parking = false;
  for (std::uint64_t k = 0; k < kTriggerTokenCount && !parking; ++k) {
    const auto token = field_u64(*tokens, 8 * k);
    parking = token && *token == kHudParkingToken;
  }
  if (!parking) return std::nullopt;
  const auto x1 = field_f32(head, 12), z1 = field_f32(head, 20), x2 = field_f32(head, 32), z2 = field_f32(head, 40);
  if (!x1 || !z1 || !x2 || !z2) return std::nullopt;
  // The place is the midpoint of the two points in the head: x of 100 and 140 gives 120. Widening
  // to double first keeps the sum from being rounded to float.
  const double x = (static_cast<double>(*x1) + *x2) / 2;
  const double z = (static_cast<double>(*z1) + *z2) / 2;
  if (!usable_service_coordinate(x) || !usable_service_coordinate(z)) return std::nullopt;
  return ServiceStop{kParkingName, item, x, z, true, false, true};
}

// The head is read once and serves both the kind test and the trigger's coordinates. Failures add
// nothing and are not reported to the caller.
void index_map_item(const NativeRead& reader, std::uint64_t item, std::vector<ServiceStop>& entries) {
  const auto head = reader.read_bytes(item, kMapItemHeadBytes);
  if (!head) return;
  const auto kind = field_u8(*head, kItemKindOffset);
  if (!kind) return;
  if (*kind == kPrefabItemKind) {
    const auto points = read_prefab_service_points(reader, item, service_kind_name);
    if (points) add_prefab_service_stops(entries, item, *points);
  } else if (*kind == kTriggerItemKind) {
    if (auto parking = read_parking_trigger(reader, item, *head)) entries.push_back(*parking);
  }
}

}  // namespace

std::optional<std::string_view> service_kind_name(std::uint32_t kind) {
  switch (kind) {
    case kGasStationKind:
      return kGasStationName;
    case kTruckStopKind:
      return kTruckStopName;
    case kHotelKind:
      return kHotelName;
    case kParkingKind:
      return kParkingName;
    default:
      return std::nullopt;
  }
}

// Has the same form as service_kind_name, so it can serve as a name filter. A truck stop passes
// both this one and rest_kind_name.
std::optional<std::string_view> fuel_kind_name(std::uint32_t kind) {
  if (kind == kGasStationKind || kind == kTruckStopKind) return service_kind_name(kind);
  return std::nullopt;
}

std::optional<std::string_view> rest_kind_name(std::uint32_t kind) {
  if (kind == kTruckStopKind || kind == kHotelKind || kind == kParkingKind) return service_kind_name(kind);
  return std::nullopt;
}

// Keeps two outcomes apart: an error when a read fails, and an empty optional when there is no
// usable item array.
MemoryResult<std::optional<MapItems>> locate_map_items(const NativeRead& reader, std::uint64_t module_base,
                                                       const GameBuild& build) {
  if (build.game != "eut2") return std::optional<MapItems>{};
  const auto global_at = checked_add(module_base, build.relative_addresses[build_index::kMapNavigation]);
  if (!global_at) return memory_failure(global_at.error());
  const auto map_object = reader.read_address(*global_at);
  if (!map_object) return memory_failure(map_object.error());
  if (is_absent_address(*map_object)) return std::optional<MapItems>{};
  const auto header_at = checked_add(*map_object, kMapItemArrayHeader);
  if (!header_at) return memory_failure(header_at.error());
  const auto header = reader.read_bytes(*header_at, 24);
  if (!header) return memory_failure(header.error());
  // The header is three 8-byte values, so offsets 0, 8 and 16 lie within its 24 bytes and the
  // fields are taken without a check.
  const std::uint64_t items = *field_u64(*header, 0);
  const std::uint64_t count = *field_u64(*header, 8);
  const std::uint64_t capacity = *field_u64(*header, 16);
  // A count above the capacity, such as 500 of 400, cannot belong to a valid array; the fixed
  // maximum also bounds the walk over it.
  if (is_absent_address(items) || count == 0 || count > std::min(capacity, kMaxMapItems))
    return std::optional<MapItems>{};
  return std::optional<MapItems>{MapItems{module_base, *map_object, items, count}};
}

// Follows item, link and descriptor to the local points, then applies the item's placement. An
// item that is not a prefab gives an empty list, not an error.
NativeResult<std::vector<ServicePoint>> read_prefab_service_points(const NativeRead& reader, std::uint64_t item,
                                                                   ServiceKindName name) {
  std::vector<ServicePoint> points;
  const auto kind_at = checked_add(item, kItemKindOffset);
  if (!kind_at) return native_failure(kind_at.error());
  const auto kind = reader.read_u8(*kind_at);
  if (!kind) return native_failure(kind.error());
  if (*kind != kPrefabItemKind) return points;
  const auto link = read_u64_at(reader, item, kPrefabLinkOffset);
  if (!link) return native_failure(link.error());
  const auto descriptor = read_u64_at(reader, *link, kLinkDescriptorOffset);
  if (!descriptor) return native_failure(descriptor.error());
  const auto local = read_local_service_points(reader, *descriptor, name);
  if (!local) return native_failure(local.error());
  // Most of the work is spared here: the placement is read only when there is a point to place.
  if (local->empty()) return points;

  const auto placement_at = checked_add(item, kPrefabPlacementOffset);
  if (!placement_at) return native_failure(placement_at.error());
  const auto placement = reader.read_bytes(*placement_at, kPrefabPlacementBytes);
  if (!placement) return native_failure(placement.error());
  const auto px = field_f32(*placement, 0), pz = field_f32(*placement, 8);
  const auto sx = field_u16(*placement, 12), sz = field_u16(*placement, 14);
  if (!px) return native_failure(px.error());
  if (!pz) return native_failure(pz.error());
  if (!sx) return native_failure(sx.error());
  if (!sz) return native_failure(sz.error());
  Rotation q;
  // The rotation is stored as four floats from byte 16 on, in the order w, x, y, z.
  double* parts[] = {&q.w, &q.x, &q.y, &q.z};
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto v = field_f32(*placement, 16 + 4 * i);
    if (!v) return native_failure(v.error());
    *parts[i] = *v;
  }
  // A rotation without a usable forward direction in the ground plane cannot place the points, so
  // the whole prefab fails.
  if (!quaternion_forward_xz(q.w, q.x, q.y, q.z)) return native_failure(NativeErrorKind::NoCurve);
  // The position is an offset within a 512 m sector plus a signed sector number. The raw 0xFFFF
  // must become -1: with an offset of 100.5 the origin is -411.5, not far out on the positive
  // side.
  const double origin_x = *px + 512.0 * static_cast<std::int16_t>(*sx);
  const double origin_z = *pz + 512.0 * static_cast<std::int16_t>(*sz);
  points.reserve(local->size());
  for (const LocalServicePoint& p : *local) {
    // Rotation comes before the shift, because the points are relative to the prefab's own origin.
    const shm::Vec2 turned = rotate_local_xz(q, p.at);
    points.push_back({p.kind, origin_x + turned.x, origin_z + turned.z});
  }
  return points;
}

MemoryResult<ServiceStopIndex> build_service_stop_index(const NativeRead& reader, std::uint64_t module_base,
                                                        const GameBuild& build) {
  const auto located = locate_map_items(reader, module_base, build);
  if (!located) return memory_failure(located.error());
  ServiceStopIndex index;
  // Without a map the index comes back empty but successful, and index_needs_rebuild then asks for
  // another attempt.
  if (!*located) return index;
  const MapItems& map = **located;
  index.module_base = map.module_base;
  index.map_object = map.map_object;
  index.items = map.items;
  index.item_count = map.item_count;
  index.entries.reserve(kMapItemChunk);

  for (std::uint64_t first = 0; first < map.item_count;) {
    // The last chunk is cut to what remains, so the read does not run past the array.
    const std::uint64_t chunk = std::min(map.item_count - first, kMapItemChunk);
    const auto at = checked_element(map.items, first, 8);
    const auto addresses = at ? reader.read_bytes(*at, chunk * 8) : MemoryResult<Bytes>(memory_failure(at.error()));
    if (!addresses) {
      // Entries found so far are kept and the call still succeeds; the flag makes
      // index_needs_rebuild ask for a new build.
      index.partial = true;
      break;
    }
    for (std::uint64_t k = 0; k < chunk; ++k) {
      const std::uint64_t item = *field_u64(*addresses, 8 * k);
      if (!is_absent_address(item)) index_map_item(reader, item, index.entries);
    }
    first += chunk;
  }
  return index;
}

MapItems index_identity(const ServiceStopIndex& index) {
  return MapItems{index.module_base, index.map_object, index.items, index.item_count};
}

// An index without entries is also rebuilt, even if the array is the same, so a map on which no
// place was found is walked again whenever the caller acts on this.
bool index_needs_rebuild(const ServiceStopIndex& index, const MapItems& map_items) {
  return index_identity(index) != map_items || index.entries.empty() || index.partial;
}

}  // namespace drovara::native::itinerary
