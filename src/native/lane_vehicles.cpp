/*
 * Decides whether traffic leaves room for a sideways move off a lane, working on the game's live
 * traffic registry. One check looks for a traffic record already lying on the shifted lane. The
 * other goes through the pending and parking lists, the lane records and then the vehicles,
 * passing records and vehicles to traffic_object_blocks, which asks on_far_parallel_lane about
 * those in range. An object is recognised by its first eight bytes, compared with the module base
 * plus a relative address of the build. No state is kept between calls, and the first object that
 * settles the answer ends the walk.
 */
#include "native/lane_vehicles.hpp"

// These checks read the registry once and do not read it again to confirm: a vehicle that moves
// between two reads changes the answer of one tick only, and the drive asks again every tick.

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "native/checked_address.hpp"
#include "native/route_connect.hpp"
#include "util/plane_math.hpp"

namespace drovara::native::itinerary {

namespace {

// Reaches just far enough for the last field used: the f32 at 236 ends at byte 240. A shorter read
// would cut off the distance along the lane.
constexpr std::uint64_t kTrafficLaneRecordBytes = 240;
constexpr std::uint64_t kTrafficPositionBytes = 72;
// The class at 0 and the world position at 40 to 55 are all the search for the truck's own vehicle
// needs, so the read stops right after the position.
constexpr std::uint64_t kOwnVehicleBytes = 56;
constexpr std::uint64_t kTrafficDistanceOffset = 236;  // f32, m along the record's lane

// A record on the shifted lane: its ends and offset within these of the lane's.
constexpr double kShiftMatchDistance = 0.6;     // m
constexpr double kShiftMatchChange = 0.1;       // m of offset change
// The traffic that can matter: this far, or five seconds at the truck's speed.
constexpr double kTrafficMinRange = 85.0;       // m
// Overtakes the 85 m floor above 17 m/s, since 5 * 17 = 85. At 25 m/s the range is 125 m.
constexpr double kTrafficRangeSeconds = 5.0;
constexpr double kOwnVehicleReach = 3.0;        // m from the telemetry position
// A lane of the same road beyond the neighbouring one.
constexpr double kFarLaneOffset = 4.0;          // m
// Lanes of one road share the ends and handles of their curve and differ in lateral offset, so
// these limits can be tight although the lanes lie metres apart.
constexpr double kFarLaneEnds = 0.2;            // m
constexpr double kFarLaneHandles = 0.08;        // m
constexpr double kFarLaneOnPoint = 0.5;         // m

MemoryResult<std::uint64_t> traffic_class(std::uint64_t module_base, const GameBuild& build, std::size_t index) {
  return checked_add(module_base, build.relative_addresses[index]);
}

// The offset is added with a check, so an overflowing registry address comes back as a memory
// failure instead of wrapping to another place.
MemoryResult<Bytes> traffic_list(const NativeRead& reader, std::uint64_t registry, std::uint64_t offset,
                                 std::uint64_t stride, std::uint64_t max) {
  const auto at = checked_add(registry, offset);
  if (!at) return memory_failure(at.error());
  return reader.read_array(*at, stride, max);
}

// The record's lane when it stands on a road lane of the game (class rva[3]) and, when asked, is
// itself of `record_class`; none otherwise.
NativeResult<std::optional<LaneCurve>> traffic_record_lane(const NativeRead& reader, const Bytes& record,
                                                           std::uint64_t road_lane_class,
                                                           std::optional<std::uint64_t> record_class) {
  using Answer = std::optional<LaneCurve>;
  const auto game_lane = field_u64(record, kLaneRecordLaneOffset);
  if (!game_lane) return native_failure(game_lane.error());
  // This comes before the class read, so a record without a lane is an ordinary "none" and not a
  // read failure.
  if (is_absent_address(*game_lane)) return Answer{};
  const auto lane_class = reader.read_address(*game_lane);
  if (!lane_class) return native_failure(lane_class.error());
  if (*lane_class != road_lane_class) return Answer{};
  // on_far_parallel_lane passes no class because traffic_object_blocks has already compared it;
  // find_vehicle_on_lane has made no such check and passes one.
  if (record_class) {
    const auto own_class = field_u64(record, 0);
    if (!own_class) return native_failure(own_class.error());
    if (*own_class != *record_class) return Answer{};
  }
  auto decoded = awareness::decode_lane_curve(record);
  if (!decoded) return native_failure(decoded.error());
  return Answer{std::move(*decoded)};
}

// The record addresses of the +240 list; the game leaves small values in empty slots.
NativeResult<std::vector<std::uint64_t>> traffic_lane_records(const NativeRead& reader, std::uint64_t registry) {
  const auto entries =
      traffic_list(reader, registry, kRegistryLaneRecordsOffset, kRegistryLaneRecordBytes, kMaxRegistryLaneRecords);
  if (!entries) return native_failure(entries.error());
  // The stride must be the one the list was read with, or the addresses would be cut from the
  // wrong bytes.
  auto records = entry_addresses(*entries, kRegistryLaneRecordBytes);
  if (!records) return native_failure(records.error());
  std::erase_if(*records, is_absent_address);
  return std::move(*records);
}

}  // namespace

// Records are taken in list order and the first match ends the search. A failure on an earlier
// record is returned even if a later one would match, while a match found first hides failures
// further on.
NativeResult<bool> find_vehicle_on_lane(const NativeRead& reader, std::uint64_t registry, std::uint64_t module_base,
                                        const GameBuild& build, const LaneCurve& lane, double shift) {
  const auto records = traffic_lane_records(reader, registry);
  if (!records) return native_failure(records.error());
  const auto road_lane_class = traffic_class(module_base, build, build_index::kRoadLaneClass);
  if (!road_lane_class) return native_failure(road_lane_class.error());
  const auto record_class = traffic_class(module_base, build, build_index::kTrafficVehicleClass);
  if (!record_class) return native_failure(record_class.error());
  const shm::LaneCurve& l = lane.geometry;
  for (const std::uint64_t r : *records) {
    const auto bytes = reader.read_bytes(r, kTrafficLaneRecordBytes);
    if (!bytes) return native_failure(bytes.error());
    const auto on = traffic_record_lane(reader, *bytes, *road_lane_class, *record_class);
    if (!on) return native_failure(on.error());
    if (!*on) continue;
    const shm::LaneCurve& g = (*on)->geometry;
    // The ends are compared unshifted, because the shift shows up only in the lateral offset. With
    // the lane at 2.0, a shift of 3.5 and a record at 5.4, the difference is 0.1 and matches; a
    // record on the lane itself, at 2.0, gives 3.5 and does not.
    if (util::planar_distance(g.start, l.start) < kShiftMatchDistance && util::planar_distance(g.end, l.end) < kShiftMatchDistance &&
        std::abs(g.lateral_offset - l.lateral_offset - shift) < kShiftMatchDistance &&
        std::abs(g.offset_change - l.offset_change) < kShiftMatchChange)
      return true;
  }
  return false;
}

NativeResult<bool> is_traffic_clear(const NativeRead& reader, std::uint64_t registry, std::uint64_t module_base,
                                    const GameBuild& build, const shm::TelemetrySnapshot& telemetry,
                                    const LaneCurve& lane, double shift) {
  for (const std::uint64_t list : {kRegistryPendingOffset, kRegistryParkingOffset}) {
    const auto entries = traffic_list(reader, registry, list, kRegistryLaneRecordBytes, kMaxRegistryLaneRecords);
    if (!entries) return native_failure(entries.error());
    // One entry is enough, and its content is not looked at: the answer is false before the other
    // lists are read.
    if (!entries->empty()) return false;
  }
  const auto record_class = traffic_class(module_base, build, build_index::kTrafficVehicleClass);
  if (!record_class) return native_failure(record_class.error());
  const auto records = traffic_lane_records(reader, registry);
  if (!records) return native_failure(records.error());
  for (const std::uint64_t r : *records) {
    const auto blocks =
        traffic_object_blocks(reader, r, *record_class, false, module_base, build, telemetry, lane, shift);
    if (!blocks) return native_failure(blocks.error());
    if (*blocks) return false;
  }

  const auto vehicle_class = traffic_class(module_base, build, build_index::kVehicleProxyClass);
  if (!vehicle_class) return native_failure(vehicle_class.error());
  const auto list = traffic_list(reader, registry, kRegistryVehiclesOffset, 8, kMaxRegistryVehicles);
  if (!list) return native_failure(list.error());
  auto vehicles = entry_addresses(*list, 8);
  if (!vehicles) return native_failure(vehicles.error());
  // Only zero entries are dropped here. Another entry that cannot be read stays in the list and
  // counts as blocking in the second loop.
  std::erase(*vehicles, 0);
  // The truck's own vehicle: the nearest within reach of the telemetry position, the later one on
  // a tie.
  std::optional<std::uint64_t> own;
  double own_distance = 0;
  for (const std::uint64_t v : *vehicles) {
    const auto bytes = reader.read_bytes(v, kOwnVehicleBytes);
    // This pass only looks for the truck's own vehicle, so an unreadable or foreign entry is
    // passed over; the loop below still judges it.
    if (!bytes) continue;
    const auto cls = field_u64(*bytes, 0);
    const auto at = awareness::decode_world_position(*bytes);
    if (!cls || *cls != *vehicle_class || !at) continue;
    const double distance =
        std::hypot(at->x - telemetry.pos_x, at->y - telemetry.pos_y, at->z - telemetry.pos_z);
    // With distances 2.4, 1.1 and 1.1 the third vehicle wins. If none is within 3 m, own stays
    // empty and the next loop tests the whole list.
    if (distance <= kOwnVehicleReach && (!own || distance <= own_distance)) {
      own = v;
      own_distance = distance;
    }
  }
  for (const std::uint64_t v : *vehicles) {
    if (own && v == *own) continue;
    const auto blocks =
        traffic_object_blocks(reader, v, *vehicle_class, true, module_base, build, telemetry, lane, shift);
    if (!blocks) return native_failure(blocks.error());
    if (*blocks) return false;
  }
  return true;
}

// The tests run from doubt to proof: a wrong class or an unusable position blocks, distance
// clears, and inside the range only a proven place on a far parallel lane clears.
NativeResult<bool> traffic_object_blocks(const NativeRead& reader, std::uint64_t object, std::uint64_t expected_class,
                                         bool is_vehicle, std::uint64_t module_base, const GameBuild& build,
                                         const shm::TelemetrySnapshot& telemetry, const LaneCurve& lane,
                                         double shift) {
  const auto bytes = reader.read_bytes(object, kTrafficPositionBytes);
  if (!bytes) {
    if (is_vehicle) return true;
    return native_failure(bytes.error());
  }
  const auto cls = field_u64(*bytes, 0);
  const auto at = awareness::decode_world_position(*bytes);
  if (!cls || !at) return native_failure(!cls ? cls.error() : at.error());
  if (*cls != expected_class) return true;
  // Must precede the range test: a NaN distance would fail the comparison there and the object
  // would pass as out of range.
  if (!std::isfinite(at->x) || !std::isfinite(at->y) || !std::isfinite(at->z)) return true;
  const shm::Vec2 position{at->x, at->z};
  const double range = std::max(kTrafficMinRange, kTrafficRangeSeconds * static_cast<double>(telemetry.speed_ms));
  // Height is ignored, so a vehicle on a bridge above the truck counts as near.
  if (!(util::planar_distance(position, shm::Vec2{telemetry.pos_x, telemetry.pos_z}) < range)) return false;
  // Without a shift there is no side to be away from, so an object in range blocks without the
  // further reads.
  if (shift == 0) return true;
  const auto far = on_far_parallel_lane(reader, object, position, lane, shift, module_base, build);
  if (!far) {
    if (is_vehicle) return true;
    return native_failure(far.error());
  }
  return !*far;
}

NativeResult<bool> on_far_parallel_lane(const NativeRead& reader, std::uint64_t object, shm::Vec2 position,
                                        const LaneCurve& lane, double shift, std::uint64_t module_base,
                                        const GameBuild& build) {
  const auto bytes = reader.read_bytes(object, kTrafficLaneRecordBytes);
  if (!bytes) return native_failure(bytes.error());
  const auto road_lane_class = traffic_class(module_base, build, build_index::kRoadLaneClass);
  if (!road_lane_class) return native_failure(road_lane_class.error());
  const auto on = traffic_record_lane(reader, *bytes, *road_lane_class, std::nullopt);
  if (!on) return native_failure(on.error());
  if (!*on) return false;
  const LaneCurve& other = **on;
  const shm::LaneCurve& g = other.geometry;
  const shm::LaneCurve& l = lane.geometry;
  const double apart = g.lateral_offset - l.lateral_offset;
  // The product is negative only when the object's lane lies opposite to the shift. With offsets 2
  // and -3 and a shift of 3.5, apart is -5 and the product -17.5, which passes; an object at 6.5
  // gives a positive product and fails.
  if (!(std::abs(apart) > kFarLaneOffset) || !(apart * shift < 0)) return false;
  if (!(util::planar_distance(g.start, l.start) < kFarLaneEnds) || !(util::planar_distance(g.end, l.end) < kFarLaneEnds) ||
      !(util::planar_distance(g.start_handle, l.start_handle) < kFarLaneHandles) ||
      !(util::planar_distance(g.end_handle, l.end_handle) < kFarLaneHandles))
    return false;
  const auto along = field_f32(*bytes, kTrafficDistanceOffset);
  if (!along) return native_failure(along.error());
  // A zero length gives infinity or NaN here, and both fail the range test below, so the object is
  // not shown to be on the far lane.
  const double h = *along / other.length;
  if (!(h >= 0 && h <= 1)) return false;
  const auto point = shm::lane_curve_point(g, h, 0.0);
  if (!point) return native_failure(NativeErrorKind::NoCurve);
  // The record's claimed place along its lane must agree with the world position the caller read;
  // otherwise the lane fields prove nothing about where the object stands.
  return util::planar_distance(shm::Vec2{point->x, point->z}, position) <= kFarLaneOnPoint;
}

}  // namespace drovara::native::itinerary
