#pragma once
// Small pieces of the lane-change phase of the GPS drive step: the texts it leaves in
// cap_reason, the copy of the tick's traffic picture, the offset of the lane beside the truck on
// a side, whether a pass has room before a junction, and the next branch of the game's own lane
// network on the path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gps/gps_drive_memory.hpp"
#include "gps/maneuver_memory.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/traffic_snapshot.hpp"

namespace drovara::gps::gps_drive {

// Why the step holds its lane or just started to move ("CHECK LANE" and the starts).
namespace cap_reasons {
inline constexpr std::string_view kLaneTopology = "lane topology";
inline constexpr std::string_view kTrafficGap = "traffic gap";
inline constexpr std::string_view kSignalling = "signalling";
inline constexpr std::string_view kSpeedOrDistance = "speed or distance";
inline constexpr std::string_view kRouteMergeStarted = "route merge started";
inline constexpr std::string_view kTrafficGapDuringMerge = "traffic gap during merge";
inline constexpr std::string_view kTrafficGapAtNativeBranch = "traffic gap at native lane branch";
}  // namespace cap_reasons

// "{kind} merge started", as a pass, return or keep-right move begins.
std::string maneuver_started_reason(std::string_view kind);

// A copy that owns every text and list of the snapshot.
native::TrafficSnapshot clone_traffic_snapshot(const native::TrafficSnapshot& snapshot);

// The offset of the lane to move into on the side of `e`: e itself when a lane record lies
// there, else the measured (or remembered, else 3.75 m) spacing of a lane record one lane
// towards that side; none when no lane lies on that side. Looked from maneuver_lane while a
// manoeuvre runs, else from `lane_address`. `registry` holds the live lane records measured.
std::optional<double> resolve_side_offset(double e, std::uint64_t lane_address, const native::LaneCurve& lane,
                                          const GpsDriveMemory& memory, const GameLaneAccess& game,
                                          std::uint64_t registry);

// Whether a pass at `offset_m` has room on the stretch: no junction follows it, the route lets
// the shifted lane go on (lane_change_room_ok from route item `index`), or the stretch is at
// least 450 m long.
bool pass_room_ok(const native::NativeRead& reader, bool junction_ahead, bool route_walked, std::size_t index,
                  std::span<const native::itinerary::RouteItem> route, std::span<const native::LaneCurve> stretch,
                  double stretch_length_m, std::uint32_t vehicle_mask, double offset_m);

// The position of the next lane that is a branch of the game's own lane network: a native branch
// that is not curve-exempt and either does not end the branch or is a side lane ("l", "r").
std::optional<std::size_t> next_native_branch(std::span<const native::LaneCurve> lanes);

}  // namespace drovara::gps::gps_drive
