#pragma once
// Two analyses of a junction's lane graph that mark lanes for their later readers: the lane-change
// paths through the junction (`junction_run`, and `run_stop` when the search ran out), the loop
// region (`junction`) and the straight-through paths (`prefab_lane`). Both return a copy of the
// lanes that differs only in those flags, and fail only with NoCurve where an answer depends on a
// lane that cannot be evaluated. The searches are bounded by pop budgets, since a junction may
// hold 2048 lanes of four successors each.

#include <cstddef>
#include <vector>

#include "native/lane_record.hpp"

namespace drovara::native::itinerary {

inline constexpr std::size_t kLaneChangePops = 4096;   // shared by every entry lane
inline constexpr std::size_t kExitReachPops = 256;     // per entry lane
inline constexpr std::size_t kThroughPathPops = 512;   // shared by every entry lane
inline constexpr double kLaneChangeMaxRun = 150;       // m of lanes before the exit lane

using SuccessorLists = std::vector<std::vector<std::size_t>>;

NativeResult<std::vector<LaneCurve>> mark_lane_change_runs(const std::vector<LaneCurve>& lanes,
                                                           const SuccessorLists& successors);

NativeResult<std::vector<LaneCurve>> mark_loop_and_through_lanes(const std::vector<LaneCurve>& lanes,
                                                                 const SuccessorLists& successors);

// Whether an eligible path leads from `entry` to an exit lane, searched depth-first within 256
// pops; a search that uses them all counts as reaching one.
bool entry_reaches_exit(const std::vector<LaneCurve>& lanes, const SuccessorLists& successors, std::size_t entry);

}  // namespace drovara::native::itinerary
