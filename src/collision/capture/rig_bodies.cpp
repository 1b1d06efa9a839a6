/*
 * Reads the player's truck and its trailers out of the running game's memory as a list of bodies,
 * truck first. The walk starts from the proxy registry, picks the truck by class and telemetry
 * position, then follows next links from unit to unit, checking class, back link and finite
 * numbers on the way. A second read of the same records must match byte for byte before the list
 * is returned. A failed check gives an error, never a partial rig. A separate helper repacks the
 * telemetry scope as a snapshot.
 */
#include "collision/capture/rig_bodies.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "native/checked_address.hpp"
#include "native/lane_record.hpp"
#include "native/memory_error.hpp"
#include "native/own_rig.hpp"

namespace drovara::collision::capture {

namespace {

// The rig proxy record, as far as it is read.
constexpr std::uint64_t kRigRecordBytes = 112;
// The fields lie end to end: four floats from 56 to 72, three to 84, three to 96, then two 8-byte
// addresses ending at 104 and 112. kRigRecordBytes must grow with any field added behind them.
constexpr std::uint64_t kRotationAt = 56;
constexpr std::uint64_t kBoundsMinAt = 72;
constexpr std::uint64_t kBoundsMaxAt = 84;
constexpr std::uint64_t kBackLinkAt = 96;
constexpr std::uint64_t kNextAt = 104;

util::Unexpected<util::Error> rig_memory_text(const native::MemoryError& e) {
  return util::fail(native::describe_memory_error(e));
}

// Three or four little-endian floats from a record long enough for them.
template <std::size_t N>
std::array<double, N> floats_at(const native::Bytes& record, std::uint64_t at) {
  // Each field is dereferenced unchecked, so at + 4 * N must not pass the record's end: three
  // floats at 84 are read at 84, 88 and 92.
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = *native::field_f32(record, at + 4 * i);
  return out;
}

bool all_finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

double distance_3d(const native::WorldPosition& p, double x, double y, double z) {
  return std::sqrt((p.x - x) * (p.x - x) + (p.y - y) * (p.y - y) + (p.z - z) * (p.z - z));
}

}  // namespace

util::Result<std::vector<RigBody>> read_rig_bodies(const native::NativeRead& reader, std::uint64_t module_base,
                                                   const native::GameBuild& build, const RigTelemetryScope& scope) {
  namespace bi = native::build_index;
  const std::uint64_t truck_class_rva = build.relative_addresses[bi::kVehicleProxyClass];
  const std::uint64_t trailer_class_rva = build.relative_addresses[bi::kTrailerProxyClass];
  // A zero here must stop the read: added to module_base it would give the module's own start as
  // the expected class.
  if (truck_class_rva == 0 || trailer_class_rva == 0) return util::fail("rig proxy vtables unavailable for this game");
  if (!scope.pos_x || !scope.pos_y || !scope.pos_z || !all_finite({*scope.pos_x, *scope.pos_y, *scope.pos_z})) {
    return util::fail("rig telemetry scope");
  }
  const double sx = *scope.pos_x, sy = *scope.pos_y, sz = *scope.pos_z;

  const auto registry = reader.read_address(module_base + build.relative_addresses[bi::kTrafficRegistry]);
  if (!registry) return rig_memory_text(registry.error());
  // The registry address comes from game memory, so the sum is checked for overflow rather than
  // wrapped.
  const auto header_at = native::checked_add(*registry, kRigProxyRegistryOffset);
  if (!header_at) return rig_memory_text(header_at.error());
  const auto header = reader.read_bytes(*header_at, 24);
  if (!header) return rig_memory_text(header.error());
  const auto items = native::field_u64(*header, 0);
  const auto count = native::field_u64(*header, 8);
  const auto capacity = native::field_u64(*header, 16);
  if (!items) return rig_memory_text(items.error());
  if (!count) return rig_memory_text(count.error());
  if (!capacity) return rig_memory_text(capacity.error());
  // Bounds the count before it sizes a read and a vector; an empty registry is an error too, as
  // the truck itself must be listed.
  if (*count == 0 || *count > kMaxRigProxies || *count > *capacity) return util::fail("own active proxy count");
  const auto list = reader.read_bytes(*items, *count * 8);
  if (!list) return rig_memory_text(list.error());
  std::vector<std::uint64_t> proxies(*count);
  for (std::size_t i = 0; i < proxies.size(); ++i) proxies[i] = *native::field_u64(*list, 8 * i);

  const auto search = native::scene::find_player_proxy(reader, module_base, truck_class_rva, proxies, {sx, sy, sz});
  if (!search.found) return util::fail(search.any_of_class ? "rig telemetry scope" : "rig proxy type");

  struct ReadUnit {
    std::uint64_t proxy = 0;
    native::Bytes record;
  };
  std::vector<ReadUnit> read;
  std::vector<RigBody> bodies;
  std::set<std::uint64_t> visited;
  for (std::uint64_t at = search.proxy; at != 0;) {
    // A repeated address means the links form a loop. A chain longer than kMaxRigUnits is refused,
    // not cut short, since a shortened rig would pass for a whole one.
    if (!visited.insert(at).second || read.size() >= path::kMaxRigUnits) {
      return util::fail("incomplete rig proxy chain");
    }
    const auto k = static_cast<std::uint32_t>(read.size());
    auto record = reader.read_bytes(at, kRigRecordBytes);
    if (!record) return rig_memory_text(record.error());
    // Only the head may be of the truck class; each later unit must be of the trailer class.
    const std::uint64_t expected_class = module_base + (k == 0 ? truck_class_rva : trailer_class_rva);
    if (*native::field_u64(*record, 0) != expected_class) return util::fail("rig proxy type");
    // read.back() is the unit whose next link led here, so both directions of the link must agree.
    if (k > 0 && *native::field_u64(*record, kBackLinkAt) != read.back().proxy) {
      return util::fail("rig proxy backlink");
    }
    const auto position = native::awareness::decode_world_position(*record);
    if (!position) return rig_memory_text(position.error());
    if (!all_finite({position->x, position->y, position->z})) return util::fail("nonfinite rig position");
    // Only the truck is compared with the telemetry position; trailers are tied to it by their
    // links. The negated test also refuses a distance that is not a number.
    if (k == 0 && !(distance_3d(*position, sx, sy, sz) <= kRigScopeReachM)) return util::fail("rig telemetry scope");
    const auto q = floats_at<4>(*record, kRotationAt);
    const auto lo = floats_at<3>(*record, kBoundsMinAt);
    const auto hi = floats_at<3>(*record, kBoundsMaxAt);
    if (!all_finite({q[0], q[1], q[2], q[3], lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]})) {
      return util::fail("nonfinite rig bounds or orientation");
    }
    bodies.push_back({{q[0], q[1], q[2], q[3]},
                      {position->x, position->y, position->z},
                      {lo[0], lo[1], lo[2]},
                      {hi[0], hi[1], hi[2]},
                      k});
    // Taken before the record is moved into read, which leaves it without its bytes.
    const std::uint64_t next = *native::field_u64(*record, kNextAt);
    read.push_back({at, std::move(*record)});
    at = next;
  }
  if (bodies.empty()) return util::fail("incomplete rig proxy chain");

  // The game runs while we read: the same bytes twice, or the rig is not the one we measured.
  std::vector<native::ByteRange> units;
  // The whole record is compared, links and class included, so a trailer coupled or dropped
  // between the reads shows up as a changed next link.
  for (const ReadUnit& unit : read) units.push_back({unit.proxy, kRigRecordBytes});
  const auto again = reader.read_records(units);  // every unit in one copy
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!again[i]) return rig_memory_text(again[i].error());
    if (*again[i] != read[i].record) return util::fail("rig geometry changed during read");
  }
  return bodies;
}

// A missing position, heading or sequence becomes 0 here, so the snapshot alone can't tell it from
// a real zero.
shm::TelemetrySnapshot scope_snapshot(const RigTelemetryScope& scope) {
  shm::TelemetrySnapshot s;
  s.truck_id = scope.truck_id;
  s.game_id = scope.game_id;
  s.pos_x = scope.pos_x.value_or(0);
  s.pos_y = scope.pos_y.value_or(0);
  s.pos_z = scope.pos_z.value_or(0);
  s.heading = static_cast<float>(scope.heading.value_or(0));
  s.speed_ms = static_cast<float>(scope.speed_ms);
  s.nav_distance_m = static_cast<float>(scope.nav_distance_m);
  s.session_id = scope.session_id;
  s.game_process_id = scope.game_process_id;
  s.capabilities = scope.capabilities;
  s.frame = scope.frame;
  s.rig_metadata_seq = scope.rig_metadata_seq.value_or(0);
  constexpr std::uint32_t kRigMetadataCapability = 8;
  // Needs both the sequence and the capability bit: capabilities 12 (8 + 4) with a sequence gives
  // 1, capabilities 4 gives 0. Presence is what counts, so a sequence of 0 still gives 1.
  s.rig_metadata_schema = scope.rig_metadata_seq && (scope.capabilities & kRigMetadataCapability) != 0 ? 1 : 0;
  return s;
}

}  // namespace drovara::collision::capture
