#pragma once
// Extending the GPS drive's lane path along the route, step by step: one lane per road step,
// the planned junction lanes per junction step, until the path reaches the look-ahead budget, the
// route ends or the next lane does not join safely. Straight runs through junctions are marked
// so the curve cap leaves them alone, and the last lane before a company area is marked so the
// drive stops there.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "native/road_items.hpp"

namespace drovara::native::itinerary {

// The junction plans of the walk look this far past the junction.
inline constexpr double kRouteLanesHorizon = 100.0;  // m

// Appends lanes to `lanes` (which holds at least one) from route step `start_step` on while
// `budget` > the travelled length. True when the path grew. Whatever cannot be joined ends the
// walk quietly, except a read failure of game memory: it is returned, and the lanes appended
// before it stay.
NativeResult<bool> build_route_lanes(const NativeRead& reader, std::vector<LaneCurve>& lanes, const GpsRoute& route,
                                     std::size_t start_step, double travelled, double budget, const GameBuild& build,
                                     std::uint64_t module_base, RoadInfoCache* cache, std::uint32_t access_mask);

// A copy of the lanes, each with `curve_cap_exempt` set when together they form one connected,
// straight run of 20 m to 220 m; otherwise a plain copy. The run stays as many lanes as it was.
std::vector<LaneCurve> find_straight_run(std::span<const LaneCurve> lanes);

struct LaneStartPlace {
  std::size_t lane = 0;  // 0 or 1
  double t = 0;          // curve parameter on that lane
};
// Where the truck stands at the start of the path: on its first lane, or on the second when the
// first is a short stub. Recheck when it stands on neither; NoCurve when a lane cannot be
// evaluated. `heading` is the telemetry's fraction of a turn.
NativeResult<LaneStartPlace> locate_on_lane_start(std::span<const LaneCurve> lanes, bool after_stub_lane, double x,
                                                  double z, float heading);

}  // namespace drovara::native::itinerary
