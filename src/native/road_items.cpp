/*
 * Decodes map nodes and items from the game's memory and turns them into travel directions, lane
 * curves and cache keys. The readers follow addresses from an item to its nodes and from a node
 * back to its two items. Functions returning NativeResult pass read errors on, while those
 * returning an optional or a bool fold them into an empty or false answer. A RoadItemInfo made by
 * read_road_item_info is the key under which cache_road_item stores a lane and the two find
 * functions look it up. The same key bytes serve its equality, its hash and its digest, so these
 * must change together.
 */
#include "native/road_items.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "native/checked_address.hpp"
#include "native/lane_geometry.hpp"
#include "util/digest.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr double kRoadNodeUnit = 1.0 / 256.0;  // map node positions are i32 in 1/256 m
// Reaches past the pose to the two item addresses at offsets 32 and 40.
constexpr std::uint64_t kMapNodeReadBytes = 48;
// Covers the three coordinates at 0, 4 and 8 and the four rotation floats at 16 to 31.
constexpr std::uint64_t kNodePoseBytes = 32;
constexpr double kNeighbourNodeRadius = 16.0;  // m

MemoryResult<std::uint8_t> read_road_kind(const NativeRead& reader, std::uint64_t item) {
  const auto at = checked_add(item, kItemKindOffset);
  if (!at) return memory_failure(at.error());
  return reader.read_u8(*at);
}

MemoryResult<std::uint64_t> read_road_address(const NativeRead& reader, std::uint64_t item, std::uint64_t offset) {
  return read_u64_at(reader, item, offset);
}

MemoryResult<Bytes> read_road_bytes(const NativeRead& reader, std::uint64_t base, std::uint64_t offset,
                                    std::uint64_t len) {
  const auto at = checked_add(base, offset);
  if (!at) return memory_failure(at.error());
  return reader.read_bytes(*at, len);
}

MemoryResult<double> node_coordinate(std::span<const std::uint8_t> b, std::uint64_t offset) {
  const auto raw = field_u32(b, offset);
  if (!raw) return memory_failure(raw.error());
  // The word is read unsigned and must become signed before scaling: 0xFFFFFF00 is -256 and gives
  // -1 m, and 640 gives 2.5 m.
  return static_cast<double>(static_cast<std::int32_t>(*raw)) * kRoadNodeUnit;
}

// Exact equality works for node positions because an i32 divided by 256 has an exact double, so
// the same raw value gives the same number each time.
bool same_point(const shm::Vec2& a, double x, double z) { return a.x == x && a.z == z; }

// The pose in a node's first 32 bytes; a short buffer names the first missing field.
NativeResult<NodePose> decode_node_pose(std::span<const std::uint8_t> b) {
  NodePose pose;
  for (const auto& [offset, into] : {std::pair<std::uint64_t, double*>{0, &pose.x}, {4, &pose.y}, {8, &pose.z}}) {
    const auto v = node_coordinate(b, offset);
    if (!v) return native_failure(v.error());
    *into = *v;
  }
  double q[4];
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto v = field_f32(b, 16 + 4 * i);
    if (!v) return native_failure(v.error());
    q[i] = *v;
  }
  const auto forward = quaternion_forward_xz(q[0], q[1], q[2], q[3]);
  if (!forward) return native_failure(NativeErrorKind::NoCurve);
  pose.heading = *forward;
  // Vertical counterpart of heading, from the same rotation: q = (1, 0, 0, 0) is level and gives
  // 0, while (0.8, 0.6, 0, 0) gives 2 * 0.48 = 0.96.
  pose.slope = 2.0 * (q[0] * q[1] - q[2] * q[3]);
  return pose;
}

// Whether the node in these bytes lies exactly at the point.
bool road_node_at(std::span<const std::uint8_t> b, const shm::Vec2& point) {
  const auto x = node_coordinate(b, 0), z = node_coordinate(b, 8);
  return x && z && same_point(point, *x, *z);
}

// Writes v little-endian at position at and moves at past it. There is no bounds check, so the
// sizes of the fields written must add up to no more than the 68 bytes of the array.
template <class T>
void put_digest_field(RoadInfoDigestBytes& out, std::size_t& at, T v) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
  std::memcpy(out.data() + at, raw, sizeof(T));
  at += sizeof(T);
}

struct RoadLaneLimits {
  double heading = 0;  // T . u at least
  double along = 0;    // m
  double lateral = 0;  // m
};

// The heading limits are cosines: 0.97 allows about 14 degrees between lane and road, 0.92 about
// 23 and 0.85 about 32. Loosest leaves the switch to reach the final return, which also serves a
// value outside the enum.
RoadLaneLimits road_lane_limits(JunctionMode mode) {
  switch (mode) {
    case JunctionMode::Tight: return {0.97, 0.4, 16};
    case JunctionMode::Loose: return {0.92, 1.15, 22};
    case JunctionMode::Loosest: break;
  }
  return {0.85, 2.4, 28};
}

}  // namespace

// Comparing bytes makes 0.0 and -0.0 different and a NaN equal to itself, as a map key needs. An
// absent build and a build of 0 give the same bytes, so has_value is compared separately.
bool operator==(const RoadItemInfo& a, const RoadItemInfo& b) {
  return road_info_digest_bytes(a) == road_info_digest_bytes(b) && a.build.has_value() == b.build.has_value();
}

// Equal keys have equal bytes and so equal hashes. Keys that differ only in an absent build
// against a build of 0 share a hash, and operator== tells them apart.
std::size_t RoadItemInfoHash::operator()(const RoadItemInfo& key) const {
  const auto bytes = road_info_digest_bytes(key);
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::uint64_t road_build_identity(const GameBuild& build) {
  // image_size is widened before the shift, since shifting a 32-bit value by 32 is undefined. Time
  // stamp 1 and size 2 give 0x0000000200000001.
  return static_cast<std::uint64_t>(build.time_stamp) | (static_cast<std::uint64_t>(build.image_size) << 32);
}

std::optional<MapNode> read_map_node(const NativeRead& reader, std::uint64_t node) {
  if (is_absent_address(node)) return std::nullopt;
  // One read brings in position and item addresses together, so they come from the same copy of
  // the node.
  const auto b = reader.read_bytes(node, kMapNodeReadBytes);
  if (!b) return std::nullopt;
  const auto x = node_coordinate(*b, 0), y = node_coordinate(*b, 4), z = node_coordinate(*b, 8);
  const auto first = field_u64(*b, 32), second = field_u64(*b, 40);
  if (!x || !y || !z || !first || !second) return std::nullopt;
  return MapNode{*x, *y, *z, *first, *second};
}

NativeResult<NodePose> read_node_pose(const NativeRead& reader, std::uint64_t node) {
  const auto b = reader.read_bytes(node, kNodePoseBytes);
  if (!b) return native_failure(b.error());
  return decode_node_pose(*b);
}

FieldRange node_pose_field(std::uint64_t node) { return {node, 0, kNodePoseBytes}; }

NativeResult<NodePose> node_pose_of(const FieldReads& reads, std::size_t i) {
  const auto b = reads.bytes(i);
  if (!b) return native_failure(b.error());
  return decode_node_pose(*b);
}

std::optional<ItemNodes> read_item_nodes(const NativeRead& reader, std::uint64_t item) {
  if (is_absent_address(item)) return std::nullopt;
  const auto kind = read_road_kind(reader, item);
  if (!kind) return std::nullopt;
  ItemNodes out;
  out.kind = *kind;
  std::uint64_t count = 0;
  if (*kind == kRoadItemKind) {
    // A road's start and end node addresses lie next to each other, at 96 and 104, so they can be
    // read as a list of two.
    count = 2;
  } else if (*kind == kPrefabItemKind) {
    const auto link = read_road_address(reader, item, kPrefabLinkOffset);
    if (!link) return std::nullopt;
    const auto descriptor = read_road_address(reader, *link, kLinkDescriptorOffset);
    if (!descriptor) return std::nullopt;
    const auto head = reader.read_bytes(*descriptor, 8);
    if (!head) return std::nullopt;
    const auto n = field_u32(*head, kPrefabNodeCountOffset);
    if (!n) return std::nullopt;
    // The count comes from game memory, so the cap bounds the read below to 128 bytes whatever the
    // descriptor holds.
    count = std::min<std::uint64_t>(*n, kMaxItemNodes);
  } else {
    return std::nullopt;
  }
  if (count == 0) return out;
  const auto len = checked_mul(count, 8);
  if (!len) return std::nullopt;
  const auto list = read_road_bytes(reader, item, kItemNodesOffset, *len);
  if (!list) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto node = field_u64(*list, 8 * i);
    if (!node) return std::nullopt;
    // Absent addresses are dropped, so an index into out.nodes need not match the position in the
    // game's list.
    if (!is_absent_address(*node)) out.nodes.push_back(*node);
  }
  return out;
}

NativeResult<std::optional<RoadItemInfo>> read_road_item_info(const NativeRead& reader, const GameBuild& build,
                                                              std::uint16_t lane_flags, const RouteItem& step) {
  const auto kind = read_road_kind(reader, step.item);
  if (!kind) return native_failure(kind.error());
  if (*kind != kRoadItemKind) return std::optional<RoadItemInfo>{};
  const auto look = read_road_address(reader, step.item, kRoadLookOffset);
  if (!look) return native_failure(look.error());
  // A road without a look record gives no key, which is not an error; a failed read is one.
  if (*look == 0) return std::optional<RoadItemInfo>{};
  const auto look_at = checked_add(*look, kLookIdOffset);
  if (!look_at) return native_failure(look_at.error());
  const auto look_id = reader.read_u32(*look_at);
  if (!look_id) return native_failure(look_id.error());
  const auto length_at = checked_add(step.item, kRoadLengthOffset);
  if (!length_at) return native_failure(length_at.error());
  const auto length_bits = reader.read_u32(*length_at);
  if (!length_bits) return native_failure(length_bits.error());
  // Start and end are stored in travel order, so the same road driven the other way has another
  // key. The length stays as raw bits, which avoids any rounding in the comparison.
  return std::optional<RoadItemInfo>{RoadItemInfo{step.start, step.end, step.start_y, step.end_y,
                                                  static_cast<std::uint32_t>(lane_flags & 0xFC00u), *look_id,
                                                  *length_bits, road_build_identity(build)}};
}

// Fails with NoCurve when the step's ends are no more than 0.00001 m apart, before anything is
// read. The start node is tried first and the end node is read only when the step does not start
// there.
NativeResult<shm::Vec2> get_travel_direction(const NativeRead& reader, const RouteItem& step) {
  const shm::Vec2 c{step.end.x - step.start.x, step.end.z - step.start.z};
  const double chord = std::hypot(c.x, c.z);
  if (!std::isfinite(chord) || chord <= 1e-5) return native_failure(NativeErrorKind::NoCurve);
  const auto kind = read_road_kind(reader, step.item);
  if (!kind) return native_failure(kind.error());
  if (*kind != kRoadItemKind) return shm::Vec2{c.x / chord, c.z / chord};
  const auto start_node = read_road_address(reader, step.item, kItemNodesOffset);
  if (!start_node) return native_failure(start_node.error());
  const auto end_node = read_road_address(reader, step.item, kRoadEndNodeOffset);
  if (!end_node) return native_failure(end_node.error());
  // Only the chosen node's rotation matters: the other one is compared by position alone.
  auto node = reader.read_bytes(*start_node, kNodePoseBytes);
  if (!node) return native_failure(node.error());
  double sign = 1.0;
  if (!road_node_at(*node, step.start)) {
    node = reader.read_bytes(*end_node, kNodePoseBytes);
    if (!node) return native_failure(node.error());
    if (!road_node_at(*node, step.start)) return native_failure(NativeErrorKind::OffRoute);
    // The node's heading points along the road from start to end, and this step runs against it.
    sign = -1.0;
  }
  const auto pose = decode_node_pose(*node);
  if (!pose) return native_failure(pose.error());
  const double len = std::hypot(pose->heading.x, pose->heading.z);
  if (!std::isfinite(len) || len <= 1e-5) return native_failure(NativeErrorKind::NoCurve);
  // The planar heading shrinks on a slope, so it is divided by its own length: heading (0, 0.8)
  // with sign -1 gives (0, -1).
  return shm::Vec2{sign * pose->heading.x / len, sign * pose->heading.z / len};
}

bool read_road_flag_bit25(const NativeRead& reader, std::uint64_t item) {
  if (is_absent_address(item)) return false;
  const auto kind = read_road_kind(reader, item);
  if (!kind || *kind != kRoadItemKind) return false;
  const auto at = checked_add(item, kRoadFlagsOffset);
  if (!at) return false;
  const auto flags = reader.read_u32(*at);
  return flags && (*flags & kRoadFlagBit25) != 0;
}

// Finds the junction's node nearest the point, then takes whichever of that node's two items is
// not the junction. Unreadable nodes are skipped, and with no node in reach the answer is false.
bool read_neighbour_road_flag(const NativeRead& reader, std::uint64_t junction, double x, double z) {
  const auto nodes = read_item_nodes(reader, junction);
  if (!nodes || nodes->kind != kPrefabItemKind) return false;
  std::optional<MapNode> nearest;
  double best = 0;
  for (const std::uint64_t address : nodes->nodes) {
    const auto node = read_map_node(reader, address);
    if (!node) continue;
    const double d = std::hypot(node->x - x, node->z - z);
    if (!(d <= kNeighbourNodeRadius)) continue;
    // The strict comparison keeps the first of two equally near nodes, so the answer depends on
    // list order only in a tie.
    if (!nearest || d < best) {
      nearest = node;
      best = d;
    }
  }
  if (!nearest) return false;
  std::uint64_t beyond = 0;
  // If both items were the junction, beyond would be the junction itself, and read_road_flag_bit25
  // answers false for a prefab.
  if (nearest->first_item == junction) {
    beyond = nearest->second_item;
  } else if (nearest->second_item == junction) {
    beyond = nearest->first_item;
  } else {
    return false;
  }
  return read_road_flag_bit25(reader, beyond);
}

// Builds the curve from the road's two node poses and moves it sideways to where the reference
// lane ends. A step that fails a geometric limit gets an empty answer; unreadable memory or a
// direction that cannot be computed is an error.
NativeResult<std::optional<LaneCurve>> make_road_lane_curve(const NativeRead& reader, const RouteItem& step,
                                                            const LaneCurve& reference, JunctionMode mode) {
  using Answer = std::optional<LaneCurve>;
  const auto kind = read_road_kind(reader, step.item);
  if (!kind) return native_failure(kind.error());
  if (*kind != kRoadItemKind) return Answer{};
  const auto start_node = read_road_address(reader, step.item, kItemNodesOffset);
  if (!start_node) return native_failure(start_node.error());
  const auto start_pose = read_node_pose(reader, *start_node);
  if (!start_pose) return native_failure(start_pose.error());
  const auto end_node = read_road_address(reader, step.item, kRoadEndNodeOffset);
  if (!end_node) return native_failure(end_node.error());
  const auto end_pose = read_node_pose(reader, *end_node);
  if (!end_pose) return native_failure(end_pose.error());

  const bool forward = same_point(step.start, start_pose->x, start_pose->z);
  const NodePose& from = forward ? *start_pose : *end_pose;
  const NodePose& to = forward ? *end_pose : *start_pose;
  // forward is also false when the step starts at neither node, so both ends are checked against
  // the chosen order before the poses are used.
  if (!same_point(step.start, from.x, from.z) || !same_point(step.end, to.x, to.z)) return Answer{};

  const auto e = shm::lane_curve_point(reference.geometry, 1.0, 0.0);
  if (!e) return native_failure(NativeErrorKind::NoCurve);
  // The sign follows the reference lane's end tangent, not the node order, and turns the headings
  // at both nodes the same way. A product of exactly 0 gives -1.
  const double s = (e->tx * from.heading.x + e->tz * from.heading.z) > 0 ? 1.0 : -1.0;
  const shm::Vec2 h{s * from.heading.x, s * from.heading.z};
  const double h_len = std::hypot(h.x, h.z);
  if (!std::isfinite(h_len) || h_len <= 1e-5) return native_failure(NativeErrorKind::NoCurve);
  const shm::Vec2 u{h.x / h_len, h.z / h_len};

  const auto length_at = checked_add(step.item, kRoadLengthOffset);
  if (!length_at) return native_failure(length_at.error());
  const auto length = reader.read_f32(*length_at);
  if (!length) return native_failure(length.error());
  const double j = *length;

  const double chord = std::hypot(step.end.x - step.start.x, step.end.z - step.start.z);
  const double d3 = std::hypot(chord, step.end_y - step.start_y);
  // The stored length must suit the straight distance between the ends, height included: for 100 m
  // apart, anything from 94.95 to 200 m is accepted. Steps shorter than 1 m get no lane.
  if (!(d3 >= 1.0) || 2.0 * d3 < j || j < 0.95 * d3 - 0.05) return Answer{};

  const RoadLaneLimits limits = road_lane_limits(mode);
  if (!(e->tx * u.x + e->tz * u.z >= limits.heading)) return Answer{};
  const shm::Vec2 d{e->x - step.start.x, e->z - step.start.z};
  const double along = std::abs(u.x * d.x + u.z * d.z);
  // Positive to the right of u. With u = (1, 0) and the lane ending at (0.3, 4) from the step's
  // start, along is 0.3 and lateral 4, which passes even the Tight limits.
  const double lateral = u.x * d.z - u.z * d.x;
  if (!(along <= limits.along) || !(std::abs(lateral) <= limits.lateral)) return Answer{};

  LaneCurve lane;
  // Each handle is a third of the road's length along the node's 3-D forward direction. For a
  // length of 90 m, planar heading 0.8 and slope 0.6, it is 24 m in the plane and 18 m in height.
  lane.geometry.height = shm::LaneHeight{from.y, to.y, s * from.slope * j / 3.0, s * to.slope * j / 3.0};
  lane.geometry.start = step.start;
  lane.geometry.end = step.end;
  lane.geometry.start_handle = {s * from.heading.x * j / 3.0, s * from.heading.z * j / 3.0};
  lane.geometry.end_handle = {s * to.heading.x * j / 3.0, s * to.heading.z * j / 3.0};
  // start and end stay on the step's own points; the sideways place is carried by this offset,
  // which is constant along the lane. With offset_change 0, cache_road_item would store no
  // placement for this lane.
  lane.geometry.lateral_offset = lateral;
  lane.geometry.offset_change = 0;
  lane.length = j;
  return Answer{std::move(lane)};
}

// Each map has a queue holding its keys once, in order of first insertion. Map and queue must
// change together, or eviction would erase the wrong key or none.
void cache_road_item(RoadInfoCache& cache, const RoadItemInfo& key, const LaneCurve& lane) {
  if (!lane.vehicle_lane) return;
  if (auto found = cache.lanes.find(key); found != cache.lanes.end()) {
    found->second = lane;
  } else {
    // Evicting before the insertion keeps the map at 512 entries at most. Replacing an existing
    // key needs no room and leaves the queue alone.
    if (cache.lanes.size() >= RoadInfoCache::kMaxEntries && !cache.lane_order.empty()) {
      cache.lanes.erase(cache.lane_order.front());
      cache.lane_order.pop_front();
    }
    cache.lane_order.push_back(key);
    cache.lanes.emplace(key, lane);
  }
  const shm::LaneCurve& g = lane.geometry;
  // A lane with a constant offset, a change over 3 m or NaN, or no height stays in lanes only. A
  // placement stored earlier under the same key is then left as it was.
  if (g.offset_change == 0 || !(std::abs(g.offset_change) <= 3.0) || !g.height) return;
  const LanePlacement placement{g.lateral_offset, g.offset_change, g.start_handle,
                                g.end_handle,     g.height->start_handle_y, g.height->end_handle_y};
  std::string text = road_info_digest(key);
  if (auto found = cache.placements.find(text); found != cache.placements.end()) {
    found->second = placement;
    return;
  }
  if (cache.placements.size() >= RoadInfoCache::kMaxEntries && !cache.placement_order.empty()) {
    cache.placements.erase(cache.placement_order.front());
    cache.placement_order.pop_front();
  }
  // The queue must take its copy first, because the next line moves text into the map.
  cache.placement_order.push_back(text);
  cache.placements.emplace(std::move(text), placement);
}

// The pointer leads into the cache: it survives other insertions but dangles once this key is
// evicted, and a later store under the same key changes what it points to.
const LaneCurve* find_road_lane_entry(const RoadInfoCache& cache, const RoadItemInfo& key) {
  const auto found = cache.lanes.find(key);
  return found == cache.lanes.end() ? nullptr : &found->second;
}

std::optional<LanePlacement> find_cached_placement(const RoadInfoCache& cache, const RoadItemInfo& key) {
  const auto found = cache.placements.find(road_info_digest(key));
  if (found == cache.placements.end()) return std::nullopt;
  const LanePlacement& p = found->second;
  for (const double v : {p.offset, p.offset_change, p.start_handle.x, p.start_handle.z, p.end_handle.x,
                         p.end_handle.z, p.y_start_handle, p.y_end_handle}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  // Both ends of the lane must lie within 40 m of the road's line: offset 38 with a change of 3
  // passes the first two tests but ends at 41 and is refused.
  if (!(std::abs(p.offset) < 40) || !(std::abs(p.offset_change) <= 3) || !(std::abs(p.offset + p.offset_change) < 40))
    return std::nullopt;
  return p;
}

// Field sizes are 8 for the build, 4 for lane_bits, 6 times 8 for the coordinates and 4 each for
// look_id and the length, which fills the 68 bytes exactly. A new key field must be added here and
// to the array's size, or keys that differ only in it would compare equal.
RoadInfoDigestBytes road_info_digest_bytes(const RoadItemInfo& key) {
  RoadInfoDigestBytes out{};
  std::size_t at = 0;
  put_digest_field(out, at, key.build.value_or(0));
  put_digest_field(out, at, key.lane_bits);
  for (const double v : {key.start.x, key.start.z, key.end.x, key.end.z, key.start_y, key.end_y})
    put_digest_field(out, at, std::bit_cast<std::uint64_t>(v));
  put_digest_field(out, at, key.look_id);
  put_digest_field(out, at, key.road_length_bits);
  return out;
}

std::string road_info_digest(const RoadItemInfo& key) {
  const auto bytes = road_info_digest_bytes(key);
  return util::to_hex(util::sha256(std::span<const std::uint8_t>(bytes)));
}

}  // namespace drovara::native::itinerary
