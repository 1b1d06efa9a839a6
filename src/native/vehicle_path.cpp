/*
 * Works out where an AI vehicle will drive inside a junction, from a copy of its record and
 * further reads of the running game's memory. The prediction takes the current lane's junction
 * item and curve range, adds the route lanes ahead that belong to the same item, and hands these
 * ranges to npc_path to fit and sample. The record is a copy that can age while other reads go on,
 * so its lane and route fields are compared with live memory before a result is given. A failed
 * read ends in an empty result, never an error.
 */
#include "native/vehicle_path.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "native/checked_address.hpp"
#include "native/item_table.hpp"
#include "native/lane_record.hpp"
#include "native/npc_path.hpp"

namespace drovara::native::awareness {

namespace {

constexpr std::size_t kRouteRecordBytes = kVehicleRouteRecordBytes;
// A single node cannot hold both the current lane and one after it.
constexpr std::uint64_t kMinRouteNodes = 2;
constexpr std::uint64_t kMaxRouteNodes = 128;
constexpr std::uint64_t kMaxLaneVehicles = 512;
constexpr std::size_t kPredictionRouteLanes = 4;
constexpr double kMinPredictionSpeed = 0.5;     // m/s
constexpr double kPredictionHeadingDot = 0.97;  // the vehicle faces along its path

// Whether the bytes at `offset` of the record are still what the game holds there now.
bool unchanged_since(const NativeRead& reader, std::uint64_t vehicle_address, std::span<const std::uint8_t> record,
                     std::uint64_t offset, std::uint64_t len) {
  // Guards the comparison below, which reads len bytes of the record from offset.
  if (record.size() < offset + len) return false;
  const auto at = checked_add(vehicle_address, offset);
  if (!at) return false;
  const auto now = reader.read_bytes(*at, len);
  return now && std::memcmp(now->data(), record.data() + offset, len) == 0;
}

// The lane, lane position and route head have not moved since the record was read.
bool route_fields_unchanged(const NativeRead& reader, std::uint64_t vehicle_address,
                            std::span<const std::uint8_t> record) {
  // The first range is the lane at 136 and the 4-byte lane position at 144; the second is the node
  // count at 248 and the first node at 256.
  return unchanged_since(reader, vehicle_address, record, 136, 12) &&
         unchanged_since(reader, vehicle_address, record, 248, 16);
}

std::optional<std::uint64_t> address_at(const NativeRead& reader, std::uint64_t base, std::uint64_t offset) {
  const auto v = read_u64_at(reader, base, offset);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

std::vector<std::uint64_t> read_vehicle_route(const NativeRead& reader, std::uint64_t vehicle_address,
                                              std::span<const std::uint8_t> record, std::size_t max_lanes) {
  // The last field read is 8 bytes at 256, so 264 bytes make the three unchecked dereferences
  // below valid.
  if (record.size() < kRouteRecordBytes) return {};
  const std::uint64_t current = *field_u64(record, 136);
  const std::uint64_t count = *field_u64(record, 248);
  std::uint64_t node = *field_u64(record, 256);
  if (current == 0 || node == 0 || count < kMinRouteNodes || count > kMaxRouteNodes) return {};
  std::vector<std::uint64_t> lanes;
  std::unordered_set<std::uint64_t> visited;
  bool past_current = false;
  // Nodes up to and including the current lane's are walked but not returned: for lanes A, B, C, D
  // with the vehicle on B, the result is C, D. If no node has the current lane, the result is
  // empty.
  for (std::uint64_t i = 0; i < count && lanes.size() < max_lanes; ++i) {
    // A null link before count nodes, or a node met twice, means the list does not match its
    // count, so the lanes already gathered are dropped too.
    if (node == 0 || !visited.insert(node).second) return {};
    const auto bytes = reader.read_bytes(node, 24);
    if (!bytes) return {};
    const std::uint64_t lane = *field_u64(*bytes, 16);
    if (lane == 0) return {};
    if (past_current) {
      lanes.push_back(lane);
    } else if (lane == current) {
      past_current = true;
    }
    node = *field_u64(*bytes, 0);
  }
  if (!route_fields_unchanged(reader, vehicle_address, record)) return {};
  return lanes;
}

std::optional<JunctionLaneRef> read_junction_lane_ref(const NativeRead& reader, std::uint64_t module_base,
                                                      const GameBuild& build, std::uint64_t lane) {
  const std::uint64_t class_rva = build.relative_addresses[build_index::kJunctionLaneClass];
  if (class_rva == 0 || lane == 0) return std::nullopt;
  const auto class_word = reader.read_u64(lane);
  if (!class_word || *class_word != module_base + class_rva) return std::nullopt;
  const auto owner = address_at(reader, lane, 120);
  const auto slot_at = checked_add(lane, 119);
  if (!owner || !slot_at) return std::nullopt;
  // The slot is the single byte just before the owner address at 120.
  const auto slot = reader.read_u8(*slot_at);
  if (!slot) return std::nullopt;
  // The slot byte indexes the owner's item table only below the table's own count.
  const auto table_at = checked_add(*owner, kItemTableOffset);
  if (!table_at) return std::nullopt;
  // One read spans the entries address at its start and the count at its end, so offsets into it
  // are relative to kItemTableOffset.
  const auto table = reader.read_bytes(*table_at, kItemTableCountOffset + 8 - kItemTableOffset);
  if (!table) return std::nullopt;
  const std::uint64_t entries = *field_u64(*table, 0);
  const std::uint64_t count = *field_u64(*table, kItemTableCountOffset - kItemTableOffset);
  // Slot 3 needs a count of at least 4; a count of 0 refuses every slot.
  if (*slot >= count) return std::nullopt;
  const auto entry = checked_element(entries, *slot, kItemTableEntryBytes);
  if (!entry) return std::nullopt;
  const auto item = reader.read_u64(*entry);
  const auto range_at = checked_add(lane, 128);
  if (!item || !range_at) return std::nullopt;
  const auto range = reader.read_bytes(*range_at, 8);
  if (!range) return std::nullopt;
  return JunctionLaneRef{*item, *field_u32(*range, 0), *field_u32(*range, 4)};
}

bool lane_holds_vehicle(const NativeRead& reader, std::uint64_t lane, std::uint64_t vehicle_address) {
  const auto array_at = checked_add(lane, 24);
  if (!array_at) return false;
  const auto vehicles = reader.read_array(*array_at, 8, kMaxLaneVehicles);
  if (!vehicles) return false;
  for (std::size_t at = 0; at + 8 <= vehicles->size(); at += 8) {
    if (*field_u64(*vehicles, at) == vehicle_address) return true;
  }
  return false;
}

std::optional<std::vector<PredictedPoint>> predict_vehicle_path(const NativeRead& reader, std::uint64_t module_base,
                                                                const GameBuild& build,
                                                                const JunctionLaneSource* junctions,
                                                                std::uint64_t vehicle_address,
                                                                std::span<const std::uint8_t> record, double speed,
                                                                double heading_x, double heading_z) {
  // Written as a negated comparison so that a NaN speed is refused as well.
  if (!(speed >= kMinPredictionSpeed) || record.size() < kRouteRecordBytes) return std::nullopt;
  const std::uint64_t lane = *field_u64(record, 136);
  if (lane == 0) return std::nullopt;
  const auto first = read_junction_lane_ref(reader, module_base, build, lane);
  // The record's claim to be on this lane must be matched by the lane's own vehicle list.
  if (!first || !lane_holds_vehicle(reader, lane, vehicle_address)) return std::nullopt;
  std::vector<npc_path::CurveRange> refs{{first->first_curve, first->last_curve}};
  for (const std::uint64_t ahead : read_vehicle_route(reader, vehicle_address, record, kPredictionRouteLanes)) {
    const auto ref = read_junction_lane_ref(reader, module_base, build, ahead);
    // Curve indices count within one junction item, so the first lane elsewhere ends the list,
    // even if a later one returns to this junction. The ranges gathered so far are kept.
    if (!ref || ref->item != first->item) break;
    refs.emplace_back(ref->first_curve, ref->last_curve);
  }
  if (!junctions) return std::nullopt;
  const auto lanes = junctions->read_junction_lanes(reader, first->item);
  if (!lanes) return std::nullopt;
  const auto position = decode_world_position(record);
  const auto curve = decode_lane_curve(record);
  if (!position || !curve) return std::nullopt;
  const auto path = npc_path::predict_npc_path(*lanes, refs, *curve, position->x, position->z);
  if (!path) return std::nullopt;
  const auto start = shm::lane_curve_point(path->curves.front().geometry, path->start_param, 0.0);
  // For unit vectors, 0.97 allows about 14 degrees between the path's tangent and the heading; a
  // NaN fails the test too.
  if (!start || !(start->tx * heading_x + start->tz * heading_z >= kPredictionHeadingDot)) return std::nullopt;
  // An empty route may mean that the record changed during the walk, and more reads have followed
  // since, so the fields are compared again before sampling.
  if (!route_fields_unchanged(reader, vehicle_address, record)) return std::nullopt;
  auto points = npc_path::sample_npc_path(path->curves, path->start_param, speed);
  if (points.size() < 2) return std::nullopt;
  return points;
}

}  // namespace drovara::native::awareness
