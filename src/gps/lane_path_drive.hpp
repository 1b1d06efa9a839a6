#pragma once
// The GPS drive's main step: the truck's lane and its place on it, the limits within which the
// driver can be relieved, the lane path along the navigation route with its junction plans, the
// waits for the route, the stop at a company entry, the check that the game's lane data held
// still while it was read, and the steering along the path.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "gps/gps_step.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"

namespace drovara::gps {

class LanePathDrive final : public GpsDrive {
 public:
  native::NativeResult<GpsStepOutput> step(const native::NativeRead& reader, const native::VerifiedBuild& build,
                                           const shm::TelemetrySnapshot& telemetry, const GpsStepInputs& inputs,
                                           GpsDriveMemory* memory, native::ItineraryCache& cache,
                                           double now) override;

  // Runs just before the lane cursor is read a second time, so a test can move the game's lane
  // data between the two reads as the game itself may.
  std::function<void()> before_cursor_recheck;
};

namespace gps_drive {

// The route distance the path is built along: max(vmax² / 1.8 + 45 vmax + 50, 650) m.
double route_horizon_m(double vmax);
// The path length that needs no wait: clamp(0.25 v² + 1.5 v + 12, 120, 550) m.
double lane_horizon_m(double v);
// The speed from which the truck stops within d metres: 6 m margin, 0.9 s reaction, 2 m/s².
double stop_within(double d, double v);
// The highest creep floor that still stops within d at 2 m/s² with the 6 m margin:
// sqrt(4 max(d - 6, 0)). A floor above it would run the truck past the end of its lanes.
double creep_ceiling(double d);

// Whether the cached route items still serve, and from which: the item nearest to `truck` when
// it lies within 60 m and the items from the truck's place on it on measure at least `horizon`
// (item by item, start to end), or the list runs on to the route's end. None: the route must
// be read again, or the lane path built from the items would end short of the horizon while the
// route goes on.
std::optional<std::size_t> reusable_route_window(std::span<const native::itinerary::RouteItem> items, shm::Vec2 truck,
                                                 double horizon, bool reaches_end);

// The first route item equal in every field to `walk_item`; the list length when none is.
std::size_t find_route_item_index(std::span<const native::itinerary::RouteItem> items,
                                  const native::itinerary::RouteItem& walk_item);
// The item's type byte (+10) reads 4 (a junction) or 3 (a road); a failed read is false.
bool is_prefab_item(const native::NativeRead& reader, std::uint64_t item);
bool is_road_item(const native::NativeRead& reader, std::uint64_t item);
// Whether `next` continues `prev` side to side: their lateral offsets continue (within 0.1 m), or
// their centre lines meet within 0.1 m across, however each piece's line is drawn.
bool offsets_continue(const native::LaneCurve& prev, const native::LaneCurve& next);
// The number of leading neighbour pairs whose lateral offsets continue.
std::size_t count_offset_continuous_lanes(std::span<const native::LaneCurve> lanes);
// Some neighbour pair's lateral offsets do not continue.
bool offset_continuity_breaks(std::span<const native::LaneCurve> lanes);

}  // namespace gps_drive
}  // namespace drovara::gps
