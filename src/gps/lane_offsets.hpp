#pragma once
// How far sideways the lane a lane change moves into lies. The game stores no lane spacing, so
// these probes try their sources in a fixed order (a junction entry lane beside the truck's, a
// live lane record of another vehicle on the neighbouring lane) and fall back to the remembered
// or a default lane width. Read failures only make one source unusable.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gps/gps_drive_memory.hpp"
#include "gps/maneuver_memory.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"

namespace drovara::gps::gps_drive {

// The live lane list searched: at most this many 16-byte entries; each record is read to at
// least its first 144 bytes.
inline constexpr std::uint64_t kMaxLiveLaneRecords = 1024;
inline constexpr std::uint64_t kLiveRecordMinBytes = 144;

// The offset (m, signed, on the side of `side`) of another vehicle's lane-position record from
// the list at item + 240 that lies on `neighbour_lane` and matches `reference` shifted sideways.
std::optional<double> measure_lane_spacing(const native::NativeRead& reader, std::uint64_t item,
                                           std::uint64_t module_base, std::uint64_t record_class_offset,
                                           std::uint64_t neighbour_lane, const native::LaneCurve& reference,
                                           double side);

// Where the truck stands for the offset probe of a running or proposed manoeuvre.
struct ManeuverPlace {
  bool at_junction = false;  // ask the junction entry lanes (needs route_ahead)
  bool route_ahead = false;  // the route item after the truck's exists
  bool on_road = false;      // ask the neighbour lane record
};

// The offset of a manoeuvre of `kind` requested at `x`: found with the measured or remembered
// offset, or not found with `x` itself. A junction or road measurement is stored as lane_width_m.
LaneOffsetAnswer maneuver_target_offset(const GameLaneAccess& game, std::uint64_t item, std::uint64_t lane_address,
                                        const native::LaneCurve& reference,
                                        std::span<const native::LaneCurve> lane_path,
                                        std::span<const native::itinerary::RouteItem> route, std::size_t route_index,
                                        const ManeuverPlace& place, std::uint32_t access_mask, GpsDriveMemory& memory,
                                        double x, std::string_view kind);

// What the junction path search aims at (passed through unchanged).
struct JunctionSearchInputs {
  double target_x = 0, target_z = 0;
  native::itinerary::RouteItem next;
};

// The offset of a route lane change on the side of `side` before the junction `junction_item`
// entered from `entry_lane`; none when no lane is found there. Only the junction path search's
// errors are returned.
native::NativeResult<std::optional<double>> route_change_offset(
    const GameLaneAccess& game, std::uint64_t item, std::uint64_t lane_address, const native::LaneCurve& reference,
    const native::LaneCurve& entry_lane, std::uint64_t junction_item, const JunctionSearchInputs& search, double side,
    std::uint32_t access_mask, std::optional<double> lane_width_m);

}  // namespace drovara::gps::gps_drive
