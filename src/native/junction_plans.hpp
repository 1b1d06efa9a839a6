#pragma once
// Plans through one junction along the GPS route: the junction search's path, checked against the
// route beyond the junction's next step and replaced by a path whose exit does go on when the
// check fails; and the same plan tried from the tightest mode to a looser one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "native/gps_route.hpp"
#include "native/junction_lanes.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "native/road_items.hpp"

namespace drovara::native::itinerary {

struct JunctionPlan {
  std::vector<LaneCurve> lanes;  // entry lane first
  double entry_offset = 0;       // m, positive to the right of the incoming lane's end
  JunctionMode mode = JunctionMode::Tight;
  // False when the route beyond the junction was checked, the path failed the check and no path
  // whose exit goes on was found: the plan is the junction search's path all the same, as the
  // best there is, and the drive decides whether to trust it.
  bool verified = true;
};

// Whether `lane` goes on onto route step `step` and, when the route's continuation switch is set
// and a step follows, whether the route can be followed from there for `horizon` metres. Strict:
// only a proven continuation counts; otherwise only a proven dead end counts against it. A read
// failure of game memory is returned. `step` must lie inside the route.
NativeResult<bool> lane_continues_along_route(const NativeRead& reader, const GpsRoute& route, std::size_t step,
                                              const LaneCurve& lane, double horizon, std::uint32_t access_mask,
                                              bool strict, JunctionMode mode);

// The lanes through `junction` from `incoming` toward the target, leaving onto `next` (route step
// `next_step`). Errors of the junction search are returned; a second, stricter search that finds
// nothing leaves the first path as an unverified plan.
NativeResult<JunctionPlan> plan_lanes_through_next_junction(const NativeRead& reader, std::uint64_t junction,
                                                            const LaneCurve& incoming, double target_x,
                                                            double target_z, const RouteItem& next,
                                                            const GpsRoute& route, std::size_t next_step,
                                                            double horizon, std::uint32_t access_mask,
                                                            JunctionMode mode);

// The same plan in modes 0 up to `loosest_mode` (0 to 2): NoMatch, OffRoute and TakeWheel try the
// next mode; any other error is returned at once; after the last mode its error is returned.
NativeResult<JunctionPlan> plan_lanes_through_junction_any_mode(const NativeRead& reader, std::uint64_t junction,
                                                                const LaneCurve& incoming, double target_x,
                                                                double target_z, const RouteItem& next,
                                                                const GpsRoute& route, std::size_t next_step,
                                                                double horizon, std::uint32_t access_mask,
                                                                std::uint8_t loosest_mode);

// The mode loop itself, over any planner of one mode.
using JunctionModePlanner = std::function<NativeResult<JunctionPlan>(JunctionMode)>;
NativeResult<JunctionPlan> plan_over_modes(std::uint8_t loosest_mode, const JunctionModePlanner& plan);
// The errors after which a looser mode is worth a try.
bool is_junction_retry_error(const NativeError& error);

// The route ends in `item`: it is the route's last step and the items run on to the route's last
// entry, so nothing follows the junction and the route ends where that step ends. A last step
// that only the read's horizon cut short is no end.
bool route_ends_in_item(const GpsRoute& route, std::uint64_t item);
// The exit test of the junction the route ends in: no step follows to lead on to, so an exit is
// judged by where it ends alone.
NativeResult<bool> exit_at_route_end(std::size_t index, const LaneCurve& lane);

// The lanes through the junction the route ends in (its last step, `route_ends_in_item`) from
// `incoming` to the exit ending nearest the route's end, in modes 0 up to `loosest_mode`, as
// `plan_lanes_through_junction_any_mode` plans through a junction the route leaves.
NativeResult<JunctionPlan> plan_lanes_to_route_end(const NativeRead& reader, const LaneCurve& incoming,
                                                   const GpsRoute& route, std::uint32_t access_mask,
                                                   std::uint8_t loosest_mode);

// Copies of the lanes at these indices, in the list's order.
std::vector<LaneCurve> collect_path_lanes(const JunctionLanes& junction, std::span<const std::size_t> indices);

}  // namespace drovara::native::itinerary
