/*
 * Finds the player's vehicle by position: the registry's proxy list is read, the proxies' records
 * are copied together, and those of the vehicle class within reach of the given point become
 * candidates. They are tried nearest first until one stands on a usable lane. One unreadable proxy
 * does not end the search; its error surfaces only when no proxy's position could be decoded.
 */
#include "native/itinerary_player_lane.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "native/checked_address.hpp"
#include "native/player_lane.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr std::uint64_t kProxyListField = 528;  // in the traffic registry
constexpr std::size_t kMaxProxies = 512;

struct PlayerCandidate {
  double distance = 0;
  std::uint64_t address = 0;
  Bytes record;
};

// The candidate's lane, or why it has none.
NativeResult<PlayerLane> candidate_lane(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                        PlayerCandidate& c) {
  // A zero lane pointer is a proxy standing on no lane. It must be caught before the pointer is
  // followed for the class word.
  const auto lane_address = field_u64(c.record, 136);
  if (!lane_address) return native_failure(lane_address.error());
  if (*lane_address == 0) return native_failure(NativeErrorKind::NoLane);
  const auto lane_class = reader.read_address(*lane_address);
  if (!lane_class) return native_failure(lane_class.error());
  const auto& rva = build.relative_addresses;
  if (*lane_class != module_base + rva[build_index::kRoadLaneClass] &&
      *lane_class != module_base + rva[build_index::kJunctionLaneClass]) {
    return native_failure(NativeErrorKind::NoLane);
  }
  // The curve is decoded from the proxy's own record, not from the lane object, which was read
  // only for its class.
  auto lane = awareness::decode_lane_curve(c.record);
  if (!lane) return native_failure(lane.error());
  const auto along = field_f32(c.record, 236);
  if (!along) return native_failure(along.error());
  // The record is moved out only here, after the last field has been taken from it; a failed
  // candidate keeps its record.
  return PlayerLane{std::move(*lane), std::move(c.record), c.address, *lane_address, *lane_class, *along};
}

}  // namespace

NativeResult<PlayerLane> read_player_lane(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                          double x, double y, double z) {
  const auto registry_at = checked_add(module_base, build.relative_addresses[build_index::kTrafficRegistry]);
  if (!registry_at) return native_failure(registry_at.error());
  return read_player_lane(reader, module_base, build, reader.read_address(*registry_at), x, y, z);
}

NativeResult<PlayerLane> read_player_lane(const NativeRead& reader, std::uint64_t module_base, const GameBuild& build,
                                          const MemoryResult<std::uint64_t>& registry, double x, double y, double z) {
  const auto& rva = build.relative_addresses;
  if (!registry) return native_failure(registry.error());
  const auto list_at = checked_add(*registry, kProxyListField);
  if (!list_at) return native_failure(list_at.error());
  const auto list = reader.read_array(*list_at, 8, kMaxProxies);
  if (!list) return native_failure(list.error());

  const std::uint64_t proxy_class = module_base + rva[build_index::kVehicleProxyClass];
  std::vector<PlayerCandidate> candidates;
  std::optional<double> nearest;
  std::optional<NativeError> last_read_error;
  // Every proxy's record in one copy of the game's memory.
  std::vector<ByteRange> ranges;
  // Steps through whole 8-byte slots only, which is why the unchecked dereference of `field_u64`
  // holds.
  for (std::size_t i = 0; i + 8 <= list->size(); i += 8) {
    const std::uint64_t proxy = *field_u64(*list, i);
    if (!is_absent_address(proxy)) ranges.push_back({proxy, kProxyRecordSize});  // else an empty slot
  }
  auto records = reader.read_records(ranges);
  // `records[i]` answers `ranges[i]`, so the address comes from the ranges and not from the list,
  // whose empty slots would shift the index.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::uint64_t proxy = ranges[i].address;
    auto& record = records[i];
    if (!record) {
      last_read_error = NativeError(record.error());
      continue;
    }
    const auto class_word = field_u64(*record, 0);
    if (!class_word) {
      last_read_error = NativeError(class_word.error());
      continue;
    }
    // Other classes are passed over without noting an error, so a list holding nothing else ends
    // in NoPlayer.
    if (*class_word != proxy_class) continue;
    const auto position = awareness::decode_world_position(*record);
    if (!position) {
      last_read_error = NativeError(position.error());
      continue;
    }
    const double d = std::hypot(position->x - x, position->y - y, position->z - z);
    // The first distance is taken even when it is NaN, and the negated comparison lets a later
    // finite one replace it: NaN, 7.5, 5, NaN leaves 5.
    if (!nearest || (std::isfinite(d) && !(*nearest <= d))) nearest = d;
    // The reach is inclusive: offsets of 2, 1 and 2 m give exactly 3 m and are kept.
    if (std::isfinite(d) && d <= kPlayerProxyReach) candidates.push_back({d, proxy, std::move(*record)});
  }

  if (!candidates.empty()) {
    sort_by_leading_f64(candidates, [](const PlayerCandidate& c) { return c.distance; });
    std::optional<NativeError> first_error;
    for (PlayerCandidate& c : candidates) {
      auto lane = candidate_lane(reader, module_base, build, c);
      if (lane) return lane;
      // Keeps the error of the nearest candidate, since the later ones are less likely to be the
      // truck. The loop runs at least once, so it is set when dereferenced below.
      if (!first_error) first_error = std::move(lane).error();
    }
    return native_failure(std::move(*first_error));
  }
  // A decoded position outranks read errors: the caller learns how far off the nearest proxy was,
  // even if other proxies failed to read.
  if (nearest) return native_failure(NativeError::recheck_player(*nearest));
  if (last_read_error) return native_failure(std::move(*last_read_error));
  return native_failure(NativeErrorKind::NoPlayer);
}

}  // namespace drovara::native::itinerary
