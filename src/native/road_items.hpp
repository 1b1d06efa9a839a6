#pragma once
// Map nodes and map items of the game's map: road items (kind 3) run from one node to another,
// junction prefab items (kind 4) join several. The readers answer where a node is and which way it
// faces, which nodes an item has and which way a route step runs along its road, and build the
// lane that follows a road step beside its centre line. The RoadInfoCache keeps the lanes found for
// road steps, keyed by a description of the step and its lane.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::native::itinerary {

// Map item fields.
inline constexpr std::uint64_t kItemKindOffset = 10;     // u8
inline constexpr std::uint64_t kRoadFlagsOffset = 52;    // u32
inline constexpr std::uint64_t kItemNodesOffset = 96;    // road: start node; prefab: node list
inline constexpr std::uint64_t kRoadEndNodeOffset = 104;
inline constexpr std::uint64_t kRoadLookOffset = 120;    // look record; its u32 at +8 is the look id
inline constexpr std::uint64_t kLookIdOffset = 8;
inline constexpr std::uint64_t kPrefabLinkOffset = 144;  // the prefab link object
inline constexpr std::uint64_t kLinkDescriptorOffset = 240;  // the prefab descriptor in the link
inline constexpr std::uint64_t kPrefabNodeCountOffset = 4;   // u32 in the descriptor
inline constexpr std::uint64_t kPrefabPlacementOffset = 304;
inline constexpr std::uint64_t kRoadLengthOffset = 320;  // f32, m
inline constexpr std::uint8_t kRoadItemKind = 3;
inline constexpr std::uint8_t kPrefabItemKind = 4;
inline constexpr std::size_t kMaxItemNodes = 16;
inline constexpr std::uint32_t kRoadFlagBit25 = 1u << 25;

// The tolerance of the junction searches: 0 is the tightest, 2 the loosest.
enum class JunctionMode : std::uint8_t { Tight = 0, Loose = 1, Loosest = 2 };

struct MapNode {
  double x = 0, y = 0, z = 0;  // m
  std::uint64_t first_item = 0;
  std::uint64_t second_item = 0;
};

struct NodePose {
  // The planar part of the node's forward direction, NOT normalised: with `slope` it is the
  // forward in 3-D, so handles built from it are the planar part of the 3-D handle.
  shm::Vec2 heading;
  double x = 0, y = 0, z = 0;  // m
  double slope = 0;            // vertical part of the forward direction
};

struct ItemNodes {
  std::uint8_t kind = 0;              // 3 or 4
  std::vector<std::uint64_t> nodes;   // at most 16
};

// The key of a road lane. Equal when every field is equal bit for bit.
struct RoadItemInfo {
  shm::Vec2 start;
  shm::Vec2 end;
  double start_y = 0;
  double end_y = 0;
  std::uint32_t lane_bits = 0;  // the game lane's flag word & 0xFC00
  std::uint32_t look_id = 0;
  std::uint32_t road_length_bits = 0;  // the raw f32 at item + 320
  std::optional<std::uint64_t> build;  // time stamp (low 32 bits) and image size (high 32 bits)
};
bool operator==(const RoadItemInfo& a, const RoadItemInfo& b);

struct RoadItemInfoHash {
  std::size_t operator()(const RoadItemInfo& key) const;
};

// The sideways shape of a cached lane relative to its road.
struct LanePlacement {
  double offset = 0;
  double offset_change = 0;
  shm::Vec2 start_handle;
  shm::Vec2 end_handle;
  double y_start_handle = 0;
  double y_end_handle = 0;
};

// The GPS drive's cache of lanes found for road steps. Both maps are bounded; the oldest key by
// first insertion goes first, and neither a lookup nor a replacement moves a key.
struct RoadInfoCache {
  static constexpr std::size_t kMaxEntries = 512;
  std::unordered_map<RoadItemInfo, LaneCurve, RoadItemInfoHash> lanes;
  std::deque<RoadItemInfo> lane_order;
  std::unordered_map<std::string, LanePlacement> placements;  // keyed by road_info_digest
  std::deque<std::string> placement_order;
};

// The build identity of a key: the module's time stamp in the low half, its size in the high half.
std::uint64_t road_build_identity(const GameBuild& build);

// None for an absent address and on any read failure.
std::optional<MapNode> read_map_node(const NativeRead& reader, std::uint64_t node);
// NoCurve when the rotation is not a unit quaternion within 0.02; read errors unchanged.
NativeResult<NodePose> read_node_pose(const NativeRead& reader, std::uint64_t node);
// The bytes read_node_pose reads of a node, for a reader that reads them with other fields.
FieldRange node_pose_field(std::uint64_t node);
// What read_node_pose answers when the read of its bytes is answer i of `reads`.
NativeResult<NodePose> node_pose_of(const FieldReads& reads, std::size_t i);
// None on any read failure and for items other than roads and prefabs.
std::optional<ItemNodes> read_item_nodes(const NativeRead& reader, std::uint64_t item);
// None when the step's item is not a road or has no look record.
NativeResult<std::optional<RoadItemInfo>> read_road_item_info(const NativeRead& reader, const GameBuild& build,
                                                              std::uint16_t lane_flags, const RouteItem& step);
// The unit direction of travel along the step: a road's node heading (reversed when the step
// starts at the road's end node), a junction's chord. OffRoute when a road step starts at neither
// node.
NativeResult<shm::Vec2> get_travel_direction(const NativeRead& reader, const RouteItem& step);
// Bit 25 of a road item's flag word; false for anything that is not a readable road.
bool read_road_flag_bit25(const NativeRead& reader, std::uint64_t item);
// Flag bit 25 of the road beyond the junction's node nearest (x, z) within 16 m.
bool read_neighbour_road_flag(const NativeRead& reader, std::uint64_t junction, double x, double z);
// The lane along a road step at the lateral place where the reference lane ends, when that lane
// ends at the step's start pointing along the road within the mode's limits; none otherwise.
NativeResult<std::optional<LaneCurve>> make_road_lane_curve(const NativeRead& reader, const RouteItem& step,
                                                            const LaneCurve& reference, JunctionMode mode);

// Stores a lane confirmed against the game's live lane data (others are ignored), and its
// placement when it changes offset by at most 3 m.
void cache_road_item(RoadInfoCache& cache, const RoadItemInfo& key, const LaneCurve& lane);
const LaneCurve* find_road_lane_entry(const RoadInfoCache& cache, const RoadItemInfo& key);
// The stored placement, when its values are finite and within the lane limits.
std::optional<LanePlacement> find_cached_placement(const RoadInfoCache& cache, const RoadItemInfo& key);
// The 68 bytes of the key, little-endian, in the digest's order; equal keys have equal bytes.
using RoadInfoDigestBytes = std::array<std::uint8_t, 68>;
RoadInfoDigestBytes road_info_digest_bytes(const RoadItemInfo& key);
// SHA-256 of those bytes as 64 lower-case hexadecimal characters.
std::string road_info_digest(const RoadItemInfo& key);

}  // namespace drovara::native::itinerary
