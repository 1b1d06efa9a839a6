#pragma once
// Pieces of the lane walk that builds a path ahead of the truck without the GPS drive step's
// route machinery: where the GPS route goes on after a lane, which junction successor keeps
// straightest, and a map node's position as the walk reads it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/itinerary_player_lane.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::gps::gps_drive {

// 32 for the vehicle kind "car", 64 for every other kind.
std::uint32_t vehicle_kind_mask(std::string_view kind);

// A lane with a non-zero mask that shares no bit with the vehicle's is closed to it.
bool lane_open_to(const native::LaneCurve& lane, std::uint32_t vehicle_mask);

// The route from the item that continues after the end of path[k - 1]: the nearest item starting
// within 16 m of that end (the first of equals) and heading along it (dot >= 0.25; an item without
// length always qualifies). Empty for k = 0, a lane that does not evaluate, or no such item.
std::span<const native::itinerary::RouteItem> route_after_lane(std::span<const native::LaneCurve> path,
                                                               std::size_t k,
                                                               std::span<const native::itinerary::RouteItem> route);

// Of the junction lanes listed in `candidates`, the one whose end tangent lies closest to the
// direction (ex, ez): the first open lane seeds the choice, a later one with an equal or better
// score replaces it. Lanes that end the path or are closed to the vehicle are skipped; none when
// no candidate is open.
std::optional<std::size_t> straightest_successor(std::span<const native::LaneCurve> junction_lanes,
                                                 std::span<const std::size_t> candidates, double ex, double ez,
                                                 std::uint32_t vehicle_mask);

// Appends the lanes through the junction `item` that continue the path's last lane straightest:
// from the entry lane starting nearest its end (within 1.4 m sideways, 3 m along, tangents'
// dot at least 0.9), at most 16 lanes, merged where they run straight. A road carrying flag bit
// 25 beyond the junction sets `flagged_road_ahead` and appends nothing. True when lanes were
// appended; `walked_m` grows by their lengths.
bool continue_through_junction(const native::NativeRead& reader, std::uint64_t item,
                               std::vector<native::LaneCurve>& path, double& walked_m, std::uint32_t vehicle_mask,
                               bool& flagged_road_ahead);

// The (x, z) of the map node whose address is stored at item + offset (native's node reader: x, y
// and z as i32 in 1/256 m, 12 bytes); none when the address is absent or a read fails.
std::optional<shm::Vec2> read_node_position(const native::NativeRead& reader, std::uint64_t item,
                                            std::uint64_t offset);

// Whether the path's last lane, moved sideways by `shift_m` (positive right), still leads along
// the route after item `index` for 600 m (counting `distance_m` already covered), over at most 16
// items. A disabled check, an empty path and the route's end answer yes; a read failure, an item
// without address, a gap between items, an item of another kind, a road with no lane there and a
// junction plan that fails or needs more than 1.4 m sideways answer no.
bool lane_change_room_ok(const native::NativeRead& reader, bool enabled, std::size_t index,
                         std::span<const native::itinerary::RouteItem> route, std::span<const native::LaneCurve> path,
                         double distance_m, std::uint32_t vehicle_mask, double shift_m);

}  // namespace drovara::gps::gps_drive

namespace drovara::gps::gps_drive {

// What the lane extension needs of the game and of the vehicle it extends for.
struct LaneExtendContext {
  const native::NativeRead* reader = nullptr;  // required
  std::uint64_t module_base = 0;
  const native::GameBuild* build = nullptr;  // the lane-object class offsets (entries 2 and 3); required
  const native::itinerary::PlayerLane* player = nullptr;  // the vehicle whose planned lanes are followed
  std::uint32_t vehicle_mask = 64;
};

// Lengthens `path` while `walked_m` < `limit_m`: through `junction_item` first when `try_junction`,
// then along the vehicle's planned lanes (at most 8), then along `route`. Single failed reads skip
// an entry or end a walk; nothing is reported but the result. A road carrying flag bit 25 sets
// `flagged_road_ahead`. True when the path got longer.
bool extend_lane_path(const LaneExtendContext& context, std::vector<native::LaneCurve>& path, double& walked_m,
                      double limit_m, bool try_junction, std::uint64_t junction_item,
                      std::span<const native::itinerary::RouteItem> route, bool& flagged_road_ahead);

}  // namespace drovara::gps::gps_drive
