/*
 * Works out the lane curve on the road after the current one in a route, or reports that the two
 * steps do not join. Small checks decide in turn whether both steps are roads that meet, whether
 * their looks and nodes agree, and whether the current lane fits its road. connect_route_items
 * runs them all and then either synthesises a curve from the node poses or takes the game's own
 * next lane. Nearly every result has three outcomes: a failed read is an error, an empty optional
 * means no join, and a value is the answer. The memory belongs to a running game, so what a
 * decision rests on is often read a second time and compared before it is used.
 */
#include "native/route_connect.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "native/checked_address.hpp"
#include "native/itinerary_player_lane.hpp"
#include "util/plane_math.hpp"

namespace drovara::native::itinerary {

namespace {

constexpr double kStepsMeet = 0.2;          // m between one step's end and the next one's start
constexpr double kLaneOnNode = 0.2;         // m between the current lane's start and its road's node
// Largest distance between a handle and the one the node heading predicts; the vertical handle
// parts use it too.
constexpr double kHandleSlack = 0.08;       // m
// Used both for the current lane against its road's length and for a game lane against the next
// road's length.
constexpr double kLengthSlack = 0.05;       // m
constexpr double kGameLaneEndSlack = 0.05;  // m between a game lane's ends and its step's
// Largest height difference, at either end, between a game lane's curve and the node under it.
constexpr double kGameLaneHeightSlack = 0.1;
// Lower limit for the dot product of the two tangents at the join; for unit tangents 0.995 allows
// a bend of about 5.7 degrees.
constexpr double kJoinTangentDot = 0.995;
// Upper bound for a length read from a game lane, so that a garbage float is not taken as
// evidence.
constexpr float kMaxGameLaneLength = 100000;

// The address sum goes through checked_add, so a bad base ends as a failure passed to the caller
// and not as a read at a wrapped address. The two helpers below work the same way.
MemoryResult<Bytes> connect_read_bytes(const NativeRead& reader, std::uint64_t base, std::uint64_t offset,
                                       std::uint64_t len) {
  const auto at = checked_add(base, offset);
  if (!at) return memory_failure(at.error());
  return reader.read_bytes(*at, len);
}

MemoryResult<std::uint32_t> connect_read_u32(const NativeRead& reader, std::uint64_t base, std::uint64_t offset) {
  const auto at = checked_add(base, offset);
  if (!at) return memory_failure(at.error());
  return reader.read_u32(*at);
}

MemoryResult<Bytes> connect_read_array(const NativeRead& reader, std::uint64_t base, std::uint64_t offset,
                                       std::uint64_t stride, std::uint64_t max) {
  const auto at = checked_add(base, offset);
  if (!at) return memory_failure(at.error());
  return reader.read_array(*at, stride, max);
}

// The list holds plain 8-byte lane addresses, which is why group_lanes_hold walks it with a stride
// of 8.
MemoryResult<Bytes> read_lane_group_lanes(const NativeRead& reader, std::uint64_t group) {
  return connect_read_array(reader, group, kLaneGroupLanesOffset, 8, kMaxLaneGroupLanes);
}

bool lists_address(std::span<const std::uint64_t> list, std::uint64_t address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

// Takes the list by value because it sorts it; equal addresses then lie side by side and one pass
// finds them.
bool all_distinct(std::vector<std::uint64_t> list) {
  std::sort(list.begin(), list.end());
  return std::adjacent_find(list.begin(), list.end()) == list.end();
}

// Distance in the ground plane between `handle` and `heading` stretched by `scale`. With heading
// (0, 1), scale 10 and handle (0.03, 10.04) the miss is 0.05, which is within kHandleSlack.
double handle_miss(const shm::Vec2& heading, double scale, const shm::Vec2& handle) {
  return std::hypot(heading.x * scale - handle.x, heading.z * scale - handle.z);
}

// The group lists `item` among its road items.
MemoryResult<bool> group_spans(std::span<const std::uint8_t> items, std::uint64_t item) {
  const auto list = entry_addresses(items, kItemTableEntryBytes);
  if (!list) return memory_failure(list.error());
  return lists_address(*list, item);
}

// A group's lane list lists `lane` and names no lane twice.
MemoryResult<bool> group_lanes_hold(std::span<const std::uint8_t> lanes, std::uint64_t lane) {
  const auto list = entry_addresses(lanes, 8);
  if (!list) return memory_failure(list.error());
  return lists_address(*list, lane) && all_distinct(*list);
}

// What justifies a join when the two looks differ. None also stands when the looks are equal,
// because no such evidence is gathered then.
enum class JoinSource { None, OwnLane, PlannedLane };

// The game lane that spans the next road, with its group. The group's items are kept as first
// read; its lanes are filled in only when the looks differ, and both serve the later comparison
// with a second read.
struct ChosenCandidate {
  GameLane lane;
  GameLaneGroup group;
};

}  // namespace

// Takes the 8 bytes at the start of each entry as an address and ignores the rest of the entry: 48
// bytes with a stride of 24 give the values at 0 and 24. One unreadable entry fails the whole
// list.
MemoryResult<std::vector<std::uint64_t>> entry_addresses(std::span<const std::uint8_t> entries, std::uint64_t stride) {
  std::vector<std::uint64_t> out;
  // A zero stride would divide by zero below and never advance the loop.
  if (stride == 0) return out;
  out.reserve(entries.size() / stride);
  for (std::uint64_t at = 0; at < entries.size(); at += stride) {
    const auto address = field_u64(entries, at);
    if (!address) return memory_failure(address.error());
    out.push_back(*address);
  }
  return out;
}

MemoryResult<Bytes> read_lane_group_items(const NativeRead& reader, std::uint64_t group) {
  return connect_read_array(reader, group, kLaneGroupItemsOffset, kItemTableEntryBytes, kMaxLaneGroupItems);
}

namespace {

// The steps meet within 0.2 m and both their items are roads (the two kinds read in one copy,
// looked at in the order they decide).
NativeResult<bool> steps_meet_on_roads(const NativeRead& reader, const RouteItem& from, const RouteItem& to) {
  // Written as a negated `<=` so that a NaN coordinate also counts as not meeting. The same form
  // is used for the tolerance checks further down.
  if (!(util::planar_distance(from.end, to.start) <= kStepsMeet)) return false;
  const FieldRange kinds[] = {{to.item, kItemKindOffset, 1}, {from.item, kItemKindOffset, 1}};
  const FieldReads read = read_fields(reader, kinds);
  // The kind of `to` is judged first, so a failed read of `from` does not matter once `to` is
  // known not to be a road.
  for (std::size_t k = 0; k < read.size(); ++k) {
    const auto kind = read.value<std::uint8_t>(k);
    if (!kind) return native_failure(kind.error());
    if (*kind != kRoadItemKind) return false;
  }
  return true;
}

// The fields of two roads the join checks read: a caller that needs them all reads them ahead, in
// one copy, and each check looks at its own answers in the order it decides.
enum JoinField : std::size_t {
  // The order is relied on: check_road_join reads the prefix up to kToLook, and
  // read_road_join_nodes reads the four node fields as one run starting at kToStartNode.
  // join_fields must list its ranges in this same order.
  kToFlags,
  kFromFlags,
  kFromLook,
  kToLook,
  kToStartNode,
  kToEndNode,
  kFromStartNode,
  kFromEndNode,
  kFromLength,
  kToLength,
  kJoinFields
};
std::array<FieldRange, kJoinFields> join_fields(const RouteItem& from, const RouteItem& to) {
  return {FieldRange{to.item, kRoadFlagsHighOffset, 1}, {from.item, kRoadFlagsHighOffset, 1},
          {from.item, kRoadLookOffset, 8},             {to.item, kRoadLookOffset, 8},
          {to.item, kItemNodesOffset, 8},              {to.item, kRoadEndNodeOffset, 8},
          {from.item, kItemNodesOffset, 8},            {from.item, kRoadEndNodeOffset, 8},
          {from.item, kRoadLengthOffset, 4},           {to.item, kRoadLengthOffset, 4}};
}
// Flag bit 15 equal on both roads; then whether their looks hold equal bytes.
// `read` holds join_fields' answers from the first on.
NativeResult<std::optional<bool>> join_looks(const FieldReads& read) {
  using Answer = std::optional<bool>;
  const auto to_flags = read.value<std::uint8_t>(kToFlags);
  if (!to_flags) return native_failure(to_flags.error());
  const auto from_flags = read.value<std::uint8_t>(kFromFlags);
  if (!from_flags) return native_failure(from_flags.error());
  // Only the top bit of each byte is compared: 0x80 and 0x81 agree, 0x80 and 0x01 do not. An empty
  // answer means no join, which differs from `false`, where the roads may join but have different
  // looks.
  if (((*to_flags ^ *from_flags) & 0x80) != 0) return Answer{};
  const auto a = read.bytes(kFromLook);
  if (!a) return native_failure(a.error());
  const auto b = read.bytes(kToLook);
  if (!b) return native_failure(b.error());
  return Answer{std::ranges::equal(*a, *b)};
}

// The nodes from their addresses as read; the poses of the to road's nodes are read in one copy,
// with those of the from road's (start, end) when `poses_out` asks for them (its answers 2 and 3).
// `read` holds the four node addresses from `first_node` on, in join_fields' order.
NativeResult<std::optional<RoadJoinNodes>> join_nodes(const NativeRead& reader, const RouteItem& to,
                                                      const FieldReads& read, std::size_t first_node,
                                                      FieldReads* poses_out) {
  using Answer = std::optional<RoadJoinNodes>;
  RoadJoinNodes n;
  // The same order as the four node fields in JoinField, so answer k lands in the matching member.
  std::uint64_t* const into[] = {&n.to_start, &n.to_end, &n.from_start, &n.from_end};
  for (std::size_t k = 0; k < 4; ++k) {
    const auto address = read.value<std::uint64_t>(first_node + k);
    if (!address) return native_failure(address.error());
    *into[k] = *address;
  }
  const FieldRange pose_fields[] = {node_pose_field(n.to_start), node_pose_field(n.to_end),
                                    node_pose_field(n.from_start), node_pose_field(n.from_end)};
  FieldReads own;
  FieldReads& poses = poses_out ? *poses_out : own;
  // The ranges are listed with the to road's nodes first, so the shorter read simply leaves off
  // the from road's two.
  poses = read_fields(reader, std::span(pose_fields).first(poses_out ? 4 : 2));
  const auto a = node_pose_of(poses, 0);
  if (!a) return native_failure(a.error());
  const auto b = node_pose_of(poses, 1);
  if (!b) return native_failure(b.error());
  // Exact equality, with no tolerance: a step end must carry the very coordinates of the node or
  // the roads do not join.
  const auto at = [](const NodePose& p, const shm::Vec2& v) { return p.x == v.x && p.z == v.z; };
  // Decides which way the route runs along the to road. It is forward when the step starts at the
  // road's start node and ends at its end node, and backward when both are swapped; a match at one
  // end only is no join.
  if (at(*a, to.start)) {
    if (!at(*b, to.end)) return Answer{};
    n.forward = true;
  } else if (at(*a, to.end) && at(*b, to.start)) {
    n.forward = false;
  } else {
    return Answer{};
  }
  // `shared` is the node where the step enters the to road and the far node is where it leaves.
  // Whether the from road also touches the shared node is not tested here; road_join_same_sense
  // does that.
  n.shared = n.forward ? n.to_start : n.to_end;
  n.shared_pose = n.forward ? *a : *b;
  n.far_pose = n.forward ? *b : *a;
  return Answer{n};
}

// The fit from the two lengths as read (answers from_length and to_length of `lengths`) and the
// read of the current lane's start node's pose (answer `start_pose` of `poses`), which counts
// only once the lengths fit.
NativeResult<std::optional<RoadJoinFit>> fit_from(const RoadJoinNodes& nodes, const FieldReads& lengths,
                                                  std::size_t from_length, std::size_t to_length,
                                                  const FieldReads& poses, std::size_t start_pose,
                                                  const LaneCurve& current) {
  using Answer = std::optional<RoadJoinFit>;
  const auto la = lengths.value<float>(from_length);
  if (!la) return native_failure(la.error());
  const auto lo = lengths.value<float>(to_length);
  if (!lo) return native_failure(lo.error());
  RoadJoinFit fit{*la, *lo, 1};
  const NodePose& j = nodes.shared_pose;
  const NodePose& e = nodes.far_pose;
  const double d = std::sqrt((j.x - e.x) * (j.x - e.x) + (j.y - e.y) * (j.y - e.y) + (j.z - e.z) * (j.z - e.z));
  // The to road's length must be plausible for the straight distance d between its nodes: with d =
  // 100 it must lie from 94.95 to 200. Nodes less than 1 m apart are refused. The current lane
  // must also be as long as the from road, to within 0.05 m.
  if (!(d >= 1.0) || !(fit.to_length >= 0.95 * d - 0.05) || !(fit.to_length <= 2 * d) ||
      !(std::abs(fit.from_length - current.length) < kLengthSlack))
    return Answer{};
  const auto s = node_pose_of(poses, start_pose);
  if (!s) return native_failure(s.error());
  const shm::LaneCurve& g = current.geometry;
  if (!(util::planar_distance(g.start, *s) <= kLaneOnNode)) return Answer{};
  // Node headings follow the road's own direction, while the lane may run against it. The sign is
  // 1 when the lane's end handle points along the shared node's heading and -1 otherwise.
  fit.sign = j.heading.x * g.end_handle.x + j.heading.z * g.end_handle.z > 0 ? 1.0 : -1.0;
  // Handles are taken as a third of the length along the node heading: a 30 m road driven against
  // its heading has a scale of -10. Both handles of the current lane must match this before the
  // same rule is used to build the next lane.
  const double scale = fit.sign * fit.from_length / 3.0;
  if (!(handle_miss(s->heading, scale, g.start_handle) <= kHandleSlack) ||
      !(handle_miss(j.heading, scale, g.end_handle) <= kHandleSlack))
    return Answer{};
  return Answer{fit};
}

}  // namespace

// An empty answer means the roads do not join; otherwise the value tells whether their looks are
// equal. Nodes and lengths are not looked at, so a value alone does not prove that a lane can be
// continued.
NativeResult<std::optional<bool>> check_road_join(const NativeRead& reader, const RouteItem& from,
                                                  const RouteItem& to) {
  using Answer = std::optional<bool>;
  // Only two roads have their flags and looks read.
  const auto roads = steps_meet_on_roads(reader, from, to);
  if (!roads) return native_failure(roads.error());
  if (!*roads) return Answer{};
  const auto fields = join_fields(from, to);
  return join_looks(read_fields(reader, std::span(fields).first(kToLook + 1)));
}

NativeResult<std::optional<RoadJoinNodes>> read_road_join_nodes(const NativeRead& reader, const RouteItem& from,
                                                                const RouteItem& to) {
  const auto fields = join_fields(from, to);
  // The span starts at the node fields, so their first answer has index 0 here, whereas
  // connect_route_items passes kToStartNode for its full read.
  return join_nodes(reader, to, read_fields(reader, std::span(fields).subspan(kToStartNode, 4)), 0, nullptr);
}

// Both roads must run the same way through the shared node. Going forward, the from road has to
// end where the to road starts; going backward, it has to start where the to road ends. Two roads
// that meet end to end or start to start are refused.
bool road_join_same_sense(const RoadJoinNodes& n) {
  return n.forward ? n.from_end == n.to_start : n.from_start == n.to_end;
}

// The shared node's two links must name exactly these two roads, in either order, so a node that
// links one of them to a third road gives false.
NativeResult<bool> shared_node_links_roads(const NativeRead& reader, const RoadJoinNodes& nodes,
                                           const RouteItem& from, const RouteItem& to) {
  const FieldRange fields[] = {{nodes.shared, kNodeLinksOffset, 8}, {nodes.shared, kNodeLinksOffset + 8, 8}};
  const auto read = read_fields(reader, fields);
  const auto first = read.value<std::uint64_t>(0);
  if (!first) return native_failure(first.error());
  const auto second = read.value<std::uint64_t>(1);
  if (!second) return native_failure(second.error());
  return (*first == from.item && *second == to.item) || (*first == to.item && *second == from.item);
}

// Expects nodes that have passed road_join_same_sense. Only then is the from road's start node, or
// its end node when going backward, the place where the current lane begins.
NativeResult<std::optional<RoadJoinFit>> fit_current_lane(const NativeRead& reader, const RoadJoinNodes& nodes,
                                                          const RouteItem& from, const RouteItem& to,
                                                          const LaneCurve& current) {
  // The two lengths and the pose of the current lane's start node in one copy.
  const FieldRange fields[] = {{from.item, kRoadLengthOffset, 4}, {to.item, kRoadLengthOffset, 4},
                               node_pose_field(nodes.forward ? nodes.from_start : nodes.from_end)};
  const auto read = read_fields(reader, fields);
  return fit_from(nodes, read, 0, 1, read, 2, current);
}

// Builds the next lane from node poses alone, so it relies on fit_from having shown that the
// current lane follows the same rule. Ends come from the step, and heights, slopes and headings
// from the nodes, all scaled by a third of the to road's length.
LaneCurve synthesise_continuation(const RoadJoinNodes& nodes, const RoadJoinFit& fit, const RouteItem& to,
                                  const LaneCurve& current) {
  const NodePose& j = nodes.shared_pose;
  const NodePose& e = nodes.far_pose;
  const double scale = fit.sign * fit.to_length / 3.0;
  LaneCurve lane;
  lane.geometry.height = shm::LaneHeight{j.y, e.y, j.slope * scale, e.slope * scale};
  lane.geometry.start = to.start;
  lane.geometry.end = to.end;
  lane.geometry.start_handle = {j.heading.x * scale, j.heading.z * scale};
  lane.geometry.end_handle = {e.heading.x * scale, e.heading.z * scale};
  // The next lane starts at the offset the current one ends with and keeps it: an offset of 2 that
  // changes by 0.5 continues at a constant 2.5.
  lane.geometry.lateral_offset = current.geometry.lateral_offset + current.geometry.offset_change;
  lane.geometry.offset_change = 0;
  lane.length = fit.to_length;
  return lane;
}

// Hands out a copy, so the caller may change or move the curve without touching the cache entry.
std::optional<LaneCurve> find_cached_road_lane(const RoadItemInfo& key, const RoadInfoCache& cache) {
  const LaneCurve* found = find_road_lane_entry(cache, key);
  if (!found) return std::nullopt;
  return *found;
}

// Looks for a vehicle record that is on `game_lane` and takes the curve from it. Failures are not
// reported as errors: an unreadable registry gives an empty answer and an unreadable record is
// skipped, so the caller can fall back on another source.
std::optional<LaneCurve> read_lane_from_vehicles(const NativeRead& reader, const GameBuild& build,
                                                 std::uint64_t module_base, std::uint64_t game_lane) {
  const auto registry_at = checked_add(module_base, build.relative_addresses[build_index::kTrafficRegistry]);
  if (!registry_at) return std::nullopt;
  const auto registry = reader.read_address(*registry_at);
  if (!registry || *registry == 0) return std::nullopt;
  const auto entries = connect_read_array(reader, *registry, kRegistryLaneRecordsOffset, kRegistryLaneRecordBytes,
                                          kMaxRegistryLaneRecords);
  if (!entries) return std::nullopt;
  const auto records = entry_addresses(*entries, kRegistryLaneRecordBytes);
  if (!records) return std::nullopt;
  const auto record_class = checked_add(module_base, build.relative_addresses[build_index::kTrafficVehicleClass]);
  if (!record_class) return std::nullopt;
  std::optional<LaneCurve> kept;
  for (const std::uint64_t r : *records) {
    // Empty slots of the list hold small values, not addresses.
    if (is_absent_address(r)) continue;
    // A small read sorts out records on other lanes before a whole record is copied.
    const auto lane = read_u64_at(reader, r, kLaneRecordLaneOffset);
    if (!lane || *lane != game_lane) continue;
    const auto bytes = reader.read_bytes(r, kProxyRecordSize);
    if (!bytes) continue;
    // The record may have changed since the first look, so the class and the lane are checked
    // again inside the copy that gets decoded.
    const auto cls = field_u64(*bytes, 0), on = field_u64(*bytes, kLaneRecordLaneOffset);
    if (!cls || *cls != *record_class || !on || *on != game_lane) continue;
    // A third look after the copy: a record that has moved to another lane meanwhile may hold a
    // mixture of two curves and is skipped.
    const auto still = read_u64_at(reader, r, kLaneRecordLaneOffset);
    if (!still || *still != game_lane) continue;
    auto decoded = awareness::decode_lane_curve(*bytes);
    if (!decoded) continue;
    // Every record that decodes has to agree with the first one kept. A single disagreement
    // empties the answer, since nothing tells which curve is right.
    if (!kept) {
      kept = std::move(*decoded);
    } else if (!lane_curve_equals(*kept, *decoded)) {
      return std::nullopt;
    }
  }
  return kept;
}

// Runs in stages: cheap tests on both roads, choice of a game lane that spans the next road, node
// and length fit, then the curve itself. An empty answer at any stage means no join, while an
// error means that a needed read failed. `cache` may be null, and `lenient` matters only when a
// planned successor was found but no candidate qualifies.
NativeResult<std::optional<LaneCurve>> connect_route_items(const NativeRead& reader, const GameBuild& build,
                                                           std::uint64_t module_base, bool use_planned_path,
                                                           std::uint64_t lane_record, bool has_game_lane,
                                                           std::uint64_t current_game_lane,
                                                           const LaneCurve& current_lane, const RouteItem& from,
                                                           const RouteItem& to, bool lenient, RoadInfoCache* cache) {
  using Answer = std::optional<LaneCurve>;
  const auto roads = steps_meet_on_roads(reader, from, to);
  if (!roads) return native_failure(roads.error());
  if (!*roads) return Answer{};
  // Of two roads, everything the join reads of them before it decides (flags, looks, nodes,
  // lengths), the planned path's header and the current game lane's bits (wanted exactly when
  // there is a candidate, which the current game lane always is) come in one copy; each answer is
  // looked at where it decides.
  const auto road_fields = join_fields(from, to);
  std::array<FieldRange, kJoinFields + 2> fields;
  std::copy(road_fields.begin(), road_fields.end(), fields.begin());
  std::size_t field_count = kJoinFields;
  const std::size_t header_at = field_count;
  // The header must be added before the game lane's bits: `header_at` points at this slot, and the
  // bits are later found as the last field.
  if (use_planned_path) fields[field_count++] = {lane_record, kLaneRecordPlannedOffset, 16};
  if (has_game_lane) fields[field_count++] = {current_game_lane, kGameLaneBitsOffset, 4};
  const FieldReads read = read_fields(reader, std::span(fields).first(field_count));
  const auto joins = join_looks(read);
  if (!joins) return native_failure(joins.error());
  if (!*joins) return Answer{};
  const bool same_look = **joins;

  std::optional<Bytes> planned;
  if (use_planned_path) {
    const auto header = read.bytes(header_at);
    if (!header) return native_failure(header.error());
    const auto count = field_u64(*header, 0);
    if (!count) return native_failure(count.error());
    // Limits the walk below, and a count above the limit is taken as a header that cannot be used.
    if (*count > kMaxPlannedNodes) return Answer{};
    // Kept as raw bytes because the header is compared byte for byte with later reads.
    planned = Bytes(header->begin(), header->end());
  }

  std::vector<std::uint64_t> candidates;
  std::uint64_t planned_node = 0;  // the node that named the planned successor
  // The current game lane goes first and so wins over the planned successor when it already spans
  // the next road.
  if (has_game_lane) candidates.push_back(current_game_lane);
  // Follows the planned list to the node that names the current game lane and takes the lane of
  // the node after it. For a list A, B, C with B current, the successor is C and `planned_node` is
  // C's node. If the current lane is last or not listed, it stays the only candidate.
  if (planned && has_game_lane) {
    const std::uint64_t count = *field_u64(*planned, 0);
    std::uint64_t node = *field_u64(*planned, 8);
    // An absent next pointer ends the list, as 0 does.
    for (std::uint64_t i = 0; i < count && !is_absent_address(node); ++i) {
      const auto bytes = reader.read_bytes(node, kPlannedNodeBytes);
      if (!bytes) return native_failure(bytes.error());
      const std::uint64_t next = *field_u64(*bytes, 0);
      if (*field_u64(*bytes, kPlannedNodeLaneOffset) == current_game_lane && !is_absent_address(next)) {
        const auto successor = read_u64_at(reader, next, kPlannedNodeLaneOffset);
        if (!successor) return native_failure(successor.error());
        candidates.push_back(*successor);
        planned_node = next;
        break;
      }
      node = next;
    }
  }

  std::uint32_t kept_bits = 0;
  if (!candidates.empty()) {
    // Candidates exist only with a game lane, and its bits were then the last field added, hence
    // the last index.
    const auto bits = read.value<std::uint32_t>(field_count - 1);
    if (!bits) return native_failure(bits.error());
    kept_bits = *bits & kGameLaneKindBits;
  }

  const std::uint64_t lane_class = module_base + build.relative_addresses[build_index::kRoadLaneClass];
  std::optional<ChosenCandidate> chosen;
  // The first candidate that has the road lane class, the current lane's kind bits and a group
  // listing the to road is chosen. A mismatch moves on to the next candidate, but a failed read
  // that is needed for the decision ends the whole join.
  for (const std::uint64_t candidate : candidates) {
    if (is_absent_address(candidate)) continue;
    // Class, bits and group in one copy, looked at in that order.
    const FieldRange fields[] = {
        {candidate, 0, 8}, {candidate, kGameLaneBitsOffset, 4}, {candidate, kGameLaneGroupOffset, 8}};
    const FieldReads lane_reads = read_fields(reader, fields);
    const auto cls = lane_reads.value<std::uint64_t>(0);
    if (!cls) return native_failure(cls.error());
    if (*cls != lane_class) continue;
    const auto bits = lane_reads.value<std::uint32_t>(1);
    if (!bits) return native_failure(bits.error());
    if ((*bits & kGameLaneKindBits) != kept_bits) continue;
    const auto group = lane_reads.value<std::uint64_t>(2);
    if (!group) return native_failure(group.error());
    // A lane outside any group spans no road.
    if (is_absent_address(*group)) continue;
    auto items = read_lane_group_items(reader, *group);
    if (!items) return native_failure(items.error());
    const auto spans = group_spans(*items, to.item);
    if (!spans) return native_failure(spans.error());
    if (!*spans) continue;
    chosen = ChosenCandidate{{candidate, *cls, *bits, *group}, {*group, std::move(*items), {}}};
    break;
  }

  JoinSource source = JoinSource::None;
  Bytes own_length, own_bits;  // the current game lane's +112 and +116 as first read
  if (chosen) {
    const std::uint32_t pair = kept_bits & kGameLanePairBits;
    // Exactly one of the two values counts: 0x0400 and 0x0800 are paired, 0 and 0x0C00 are not.
    const bool paired = pair == 0x0400 || pair == 0x0800;
    const bool is_current = has_game_lane && chosen->lane.address == current_game_lane;
    const auto spans_from = group_spans(chosen->group.items, from.item);
    if (!spans_from) return native_failure(spans_from.error());
    // With different looks, the current game lane is evidence only if its group spans both roads,
    // so that one lane runs across the join.
    if (!same_look && is_current && *spans_from && paired) {
      auto lanes = read_lane_group_lanes(reader, chosen->group.address);
      if (!lanes) return native_failure(lanes.error());
      auto length = connect_read_bytes(reader, current_game_lane, kGameLaneLengthOffset, 4);
      if (!length) return native_failure(length.error());
      auto bits = connect_read_bytes(reader, current_game_lane, kGameLaneBitsOffset, 4);
      if (!bits) return native_failure(bits.error());
      const auto holds = group_lanes_hold(*lanes, current_game_lane);
      if (!holds) return native_failure(holds.error());
      const float game_length = *field_f32(*length, 0);
      // A lane that covers both roads cannot be shorter than the current curve. With a current
      // length of 40, a game length of 75 passes and 30 does not.
      if (*holds && std::isfinite(game_length) && game_length <= kMaxGameLaneLength &&
          !(game_length < current_lane.length))
        source = JoinSource::OwnLane;
      chosen->group.lanes = std::move(*lanes);
      own_length = std::move(*length);
      own_bits = std::move(*bits);
    } else if (!same_look && !is_current && paired) {
      // The planned successor need not span the from road; it only has to be listed, once, by its
      // own group.
      auto lanes = read_lane_group_lanes(reader, chosen->group.address);
      if (!lanes) return native_failure(lanes.error());
      const auto holds = group_lanes_hold(*lanes, chosen->lane.address);
      if (!holds) return native_failure(holds.error());
      if (*holds) source = JoinSource::PlannedLane;
      chosen->group.lanes = std::move(*lanes);
    }
  }
  // Equal looks need no evidence from a game lane. Different looks need one of the two sources and
  // a current curve that is marked as a vehicle lane.
  if (!same_look && (source == JoinSource::None || !current_lane.vehicle_lane)) return Answer{};

  FieldReads poses;
  // The poses of all four nodes come back in `poses`: 0 and 1 for the to road's start and end, 2
  // and 3 for the from road's. The fit below picks from them without another read.
  const auto nodes = join_nodes(reader, to, read, kToStartNode, &poses);
  if (!nodes) return native_failure(nodes.error());
  if (!*nodes) return Answer{};
  if (planned) {
    // A header that changed since the first read means the plan moved on while it was being
    // followed, so the candidates may be stale.
    const auto again = connect_read_bytes(reader, lane_record, kLaneRecordPlannedOffset, 16);
    if (!again) return native_failure(again.error());
    if (*again != *planned) return Answer{};
  }
  if (!road_join_same_sense(**nodes)) return Answer{};
  // Reached only with equal looks, because different looks without a chosen lane have already
  // returned. The node's own links then have to confirm the join.
  if (!chosen) {
    // Two candidates mean that the plan named a successor, yet neither lane spans the next road.
    // That speaks against this join unless the caller is lenient.
    if (!lenient && candidates.size() == 2) return Answer{};
    const auto links = shared_node_links_roads(reader, **nodes, from, to);
    if (!links) return native_failure(links.error());
    if (!*links) return Answer{};
  }
  // The current lane begins at the from road's start node when going forward (answer 2) and at its
  // end node when going backward (answer 3).
  const auto fit = fit_from(**nodes, read, kFromLength, kToLength, poses, (*nodes)->forward ? 2 : 3, current_lane);
  if (!fit) return native_failure(fit.error());
  if (!*fit) return Answer{};

  // Group arrays as first read, compared with a second read.
  const auto group_unchanged = [&](const GameLaneGroup& g) -> NativeResult<bool> {
    const auto items = read_lane_group_items(reader, g.address);
    if (!items) return native_failure(items.error());
    const auto lanes = read_lane_group_lanes(reader, g.address);
    if (!lanes) return native_failure(lanes.error());
    return *items == g.items && *lanes == g.lanes;
  };

  // Second look for the own-lane case: the lane's group, length and bits and the group's two lists
  // must be as they were when they justified the join.
  if (source == JoinSource::OwnLane) {
    const auto group = read_u64_at(reader, current_game_lane, kGameLaneGroupOffset);
    if (!group) return native_failure(group.error());
    if (*group != chosen->group.address) return Answer{};
    const auto length = connect_read_bytes(reader, current_game_lane, kGameLaneLengthOffset, 4);
    if (!length) return native_failure(length.error());
    const auto bits = connect_read_bytes(reader, current_game_lane, kGameLaneBitsOffset, 4);
    if (!bits) return native_failure(bits.error());
    if (*length != own_length || *bits != own_bits) return Answer{};
    const auto same_group = group_unchanged(chosen->group);
    if (!same_group) return native_failure(same_group.error());
    if (!*same_group) return Answer{};
  }
  // Equal looks and the own-lane case both end here with a synthesised curve; only a planned lane
  // goes on to take the game's curve.
  if (source != JoinSource::PlannedLane) return Answer{synthesise_continuation(**nodes, **fit, to, current_lane)};

  // The game's own next lane.
  const RoadJoinNodes& n = **nodes;
  // Both links are read as one block, and the bytes are kept so that the final look can compare
  // them whole.
  const auto links_bytes = connect_read_bytes(reader, n.shared, kNodeLinksOffset, 16);
  if (!links_bytes) return native_failure(links_bytes.error());
  {
    const std::uint64_t first = *field_u64(*links_bytes, 0), second = *field_u64(*links_bytes, 8);
    if (!((first == from.item && second == to.item) || (first == to.item && second == from.item))) return Answer{};
  }
  const auto key = read_road_item_info(reader, build, static_cast<std::uint16_t>(kept_bits), to);
  if (!key) return native_failure(key.error());
  // Without a key nothing can be looked up or stored, so a missing key is treated like a missing
  // cache.
  const bool no_caching = cache == nullptr || !key->has_value();
  const double lo = (*fit)->to_length;
  const double scale = (*fit)->sign * lo / 3.0;
  std::optional<LaneCurve> x;
  // The sources are tried in order: the cached curve, a vehicle on that lane, then a curve built
  // from a cached placement. The last needs the cache, so without it the search ends after the
  // vehicles.
  if (!no_caching) x = find_cached_road_lane(**key, *cache);
  if (!x) x = read_lane_from_vehicles(reader, build, module_base, chosen->lane.address);
  if (!x) {
    if (no_caching) return Answer{};
    const auto placement = find_cached_placement(*cache, **key);
    if (!placement) return Answer{};
    // Ends and end heights come from the step and the nodes, and the placement supplies the
    // handles and the offset. The result still has to pass the checks below, like a curve from
    // either other source.
    LaneCurve built;
    built.geometry.height =
        shm::LaneHeight{n.shared_pose.y, n.far_pose.y, placement->y_start_handle, placement->y_end_handle};
    built.geometry.start = to.start;
    built.geometry.end = to.end;
    built.geometry.start_handle = placement->start_handle;
    built.geometry.end_handle = placement->end_handle;
    built.geometry.lateral_offset = placement->offset;
    built.geometry.offset_change = placement->offset_change;
    built.length = lo;
    built.vehicle_lane = true;
    x = std::move(built);
  }
  const shm::LaneCurve& g = x->geometry;
  // The height part is optional in the curve but is dereferenced below, so a curve without it is
  // refused here.
  if (!g.height || !x->vehicle_lane) return Answer{};
  // Whatever its source, the curve must start and end on the step, be as long as the road and have
  // the handles the node headings predict.
  if (!(util::planar_distance(g.start, to.start) <= kGameLaneEndSlack) ||
      !(util::planar_distance(g.end, to.end) <= kGameLaneEndSlack) ||
      !(std::abs(x->length - lo) <= kLengthSlack) ||
      !(handle_miss(n.shared_pose.heading, scale, g.start_handle) <= kHandleSlack) ||
      !(handle_miss(n.far_pose.heading, scale, g.end_handle) <= kHandleSlack))
    return Answer{};
  // The game lane must also continue the current one: its start lies within 0.2 m of the current
  // curve's end and points nearly the same way.
  const auto x0 = shm::lane_curve_point(g, 0.0, 0.0);
  const auto c1 = shm::lane_curve_point(current_lane.geometry, 1.0, 0.0);
  if (!x0 || !c1) return native_failure(NativeErrorKind::NoCurve);
  if (!(util::planar_distance(*x0, *c1) <= kStepsMeet) ||
      !(x0->tx * c1->tx + x0->tz * c1->tz >= kJoinTangentDot))
    return Answer{};
  // Checks the heights in the same manner: both ends against the nodes, and both vertical handles
  // against node slope times the signed third of the length.
  const auto h0 = shm::lane_curve_height(g, 0.0), h1 = shm::lane_curve_height(g, 1.0);
  if (!h0 || !h1 || !(std::abs(*h0 - n.shared_pose.y) <= kGameLaneHeightSlack) ||
      !(std::abs(*h1 - n.far_pose.y) <= kGameLaneHeightSlack) ||
      !(std::abs(g.height->start_handle_y - n.shared_pose.slope * scale) <= kHandleSlack) ||
      !(std::abs(g.height->end_handle_y - n.far_pose.slope * scale) <= kHandleSlack))
    return Answer{};

  // Second look at everything the answer rests on.
  const auto on = read_u64_at(reader, lane_record, kLaneRecordLaneOffset);
  if (!on) return native_failure(on.error());
  if (*on != current_game_lane) return Answer{};
  const auto header = connect_read_bytes(reader, lane_record, kLaneRecordPlannedOffset, 16);
  if (!header) return native_failure(header.error());
  if (!planned || *header != *planned) return Answer{};
  const auto named = read_u64_at(reader, planned_node, kPlannedNodeLaneOffset);
  if (!named) return native_failure(named.error());
  if (*named != chosen->lane.address) return Answer{};
  // The chosen lane must still have its group and kind bits, since both led to its being picked.
  const auto group = read_u64_at(reader, chosen->lane.address, kGameLaneGroupOffset);
  if (!group) return native_failure(group.error());
  if (*group != chosen->group.address) return Answer{};
  const auto bits = connect_read_u32(reader, chosen->lane.address, kGameLaneBitsOffset);
  if (!bits) return native_failure(bits.error());
  if ((*bits & kGameLaneKindBits) != kept_bits) return Answer{};
  const auto same_group = group_unchanged(chosen->group);
  if (!same_group) return native_failure(same_group.error());
  if (!*same_group) return Answer{};
  const auto links_again = connect_read_bytes(reader, n.shared, kNodeLinksOffset, 16);
  if (!links_again) return native_failure(links_again.error());
  if (*links_again != *links_bytes) return Answer{};

  x->vehicle_lane = true;
  // Stored only after the second look, so a curve that failed any check never enters the cache
  // from here. The copy is stored before the move in the return below.
  if (!no_caching) cache_road_item(*cache, **key, *x);
  return Answer{std::move(*x)};
}

}  // namespace drovara::native::itinerary
