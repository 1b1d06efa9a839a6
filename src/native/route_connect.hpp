#pragma once
// Carrying the truck's lane from one road step of the route onto the next: either the next road's
// centre curve at the lateral place where the current lane ends, or the lane the game itself has
// planned next, checked against the road's geometry. The game runs on while it is read, so an
// answer built from several reads is confirmed by reading the same bytes again.

#include <cstdint>
#include <optional>
#include <vector>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/item_table.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "native/road_items.hpp"

namespace drovara::native::itinerary {

// A game lane object and the group of lanes it belongs to.
inline constexpr std::uint64_t kGameLaneLengthOffset = 112;  // f32, m
inline constexpr std::uint64_t kGameLaneBitsOffset = 116;    // u32; bits 10..15 name the lane's kind
inline constexpr std::uint64_t kGameLaneGroupOffset = 120;   // its GameLaneGroup
inline constexpr std::uint32_t kGameLaneKindBits = 0xFC00;
inline constexpr std::uint32_t kGameLanePairBits = 0x0C00;
// The group's road items: the item table every lane owner has, 24-byte entries.
inline constexpr std::uint64_t kLaneGroupItemsOffset = kItemTableArrayOffset;
inline constexpr std::uint64_t kMaxLaneGroupItems = 2048;
inline constexpr std::uint64_t kLaneGroupLanesOffset = 640;  // 8-byte lane addresses
inline constexpr std::uint64_t kMaxLaneGroupLanes = 64;
// The traffic registry's list of lane-position records, 16-byte entries.
inline constexpr std::uint64_t kRegistryLaneRecordsOffset = 240;
inline constexpr std::uint64_t kRegistryLaneRecordBytes = 16;
inline constexpr std::uint64_t kMaxRegistryLaneRecords = 1024;
// A lane-position record's lane and its planned lane list (count, first node).
inline constexpr std::uint64_t kLaneRecordLaneOffset = 136;
inline constexpr std::uint64_t kLaneRecordPlannedOffset = 248;
inline constexpr std::uint64_t kPlannedNodeBytes = 24;  // +0 next, +16 game lane
inline constexpr std::uint64_t kPlannedNodeLaneOffset = 16;
inline constexpr std::uint64_t kMaxPlannedNodes = 128;
inline constexpr std::uint64_t kRoadFlagsHighOffset = 53;  // bit 7: flag bit 15
inline constexpr std::uint64_t kNodeLinksOffset = 32;      // two item addresses

// A game lane object as the joins compare it.
struct GameLane {
  std::uint64_t address = 0;
  std::uint64_t class_address = 0;
  std::uint32_t bits = 0;   // the u32 at +116
  std::uint64_t group = 0;  // GameLaneGroup
};

// A lane group's two arrays as read, kept byte for byte for the second look.
struct GameLaneGroup {
  std::uint64_t address = 0;
  Bytes items;  // +600 entries
  Bytes lanes;  // +640 entries
};

// The leading address of every `stride`-byte entry; an entry shorter than 8 bytes is
// SliceOutOfBounds.
MemoryResult<std::vector<std::uint64_t>> entry_addresses(std::span<const std::uint8_t> entries, std::uint64_t stride);

// The group's +600 array (at most 2048 items) as read.
MemoryResult<Bytes> read_lane_group_items(const NativeRead& reader, std::uint64_t group);

// The road join: the node two road steps share, the far node of the next road, and the sense.
struct RoadJoinNodes {
  bool forward = true;  // the next road is travelled from its start node
  std::uint64_t to_start = 0, to_end = 0, from_start = 0, from_end = 0;  // item +96, +104
  std::uint64_t shared = 0;  // J
  NodePose shared_pose;      // J
  NodePose far_pose;         // E
};

// What the fit of the current lane to its road gave: the two road lengths and the handle sign.
struct RoadJoinFit {
  double from_length = 0;  // La, m
  double to_length = 0;    // Lo, m
  double sign = 1;         // s
};

// None unless the steps meet within 0.2 m, both items are roads and flag bit 15 is equal on both;
// then whether the two roads' look pointers hold equal bytes (the same look).
NativeResult<std::optional<bool>> check_road_join(const NativeRead& reader, const RouteItem& from,
                                                  const RouteItem& to);
// The next road's nodes matching its step exactly, forward or backward; none otherwise.
NativeResult<std::optional<RoadJoinNodes>> read_road_join_nodes(const NativeRead& reader, const RouteItem& from,
                                                                const RouteItem& to);
// The from road is travelled in the same sense as the next one.
bool road_join_same_sense(const RoadJoinNodes& nodes);
// The shared node links exactly the two roads, in either order.
NativeResult<bool> shared_node_links_roads(const NativeRead& reader, const RoadJoinNodes& nodes,
                                           const RouteItem& from, const RouteItem& to);
// The road lengths fit the chord and the current lane lies on the from road's centre curve.
NativeResult<std::optional<RoadJoinFit>> fit_current_lane(const NativeRead& reader, const RoadJoinNodes& nodes,
                                                          const RouteItem& from, const RouteItem& to,
                                                          const LaneCurve& current);
// The next road's centre curve at the offset the current lane ends with.
LaneCurve synthesise_continuation(const RoadJoinNodes& nodes, const RoadJoinFit& fit, const RouteItem& to,
                                  const LaneCurve& current);

// The lane that carries `current_lane` from step `from` onto step `to`; none when no source
// qualifies or anything moved between the reads; read errors unchanged. The planned list of
// `lane_record` is read only with `use_planned_path`; `current_game_lane` only counts with
// `has_game_lane`. A lane taken from the game is stored in `cache` when one is given.
NativeResult<std::optional<LaneCurve>> connect_route_items(const NativeRead& reader, const GameBuild& build,
                                                           std::uint64_t module_base, bool use_planned_path,
                                                           std::uint64_t lane_record, bool has_game_lane,
                                                           std::uint64_t current_game_lane,
                                                           const LaneCurve& current_lane, const RouteItem& from,
                                                           const RouteItem& to, bool lenient, RoadInfoCache* cache);

// A copy of the lane cached under this key.
std::optional<LaneCurve> find_cached_road_lane(const RoadItemInfo& key, const RoadInfoCache& cache);

// The lane of `game_lane` as the lane-position records standing on it describe it; none when
// there is none, on any read failure, or when two of them decode differently.
std::optional<LaneCurve> read_lane_from_vehicles(const NativeRead& reader, const GameBuild& build,
                                                 std::uint64_t module_base, std::uint64_t game_lane);

}  // namespace drovara::native::itinerary
