#pragma once
// The lane graph of one junction: the chain of junction lanes from the lane the truck arrives on to
// a lane that leaves where the route leaves, and whether a lane that ends a junction goes on onto
// the route's next step. Every call reads afresh and keeps nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "native/gps_route.hpp"
#include "native/junction_lanes.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "native/road_items.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::native::itinerary {

// The limits of one junction mode: metres, or dot products of unit vectors.
struct JunctionTolerances {
  double entry_along = 0;        // |along the incoming tangent| at most
  double entry_lateral = 0;      // |entry offset| at most
  double entry_heading = 0;      // start tangent . incoming tangent at least
  double exit_distance = 0;      // exit end to the target point, at most
  double exit_heading = 0;       // exit end tangent . travel direction, strictly above
  double continue_distance = 0;  // lane end to the next junction's entry start, strictly below
  double continue_heading = 0;   // their tangents' dot, strictly above
};
const JunctionTolerances& junction_tolerances(JunctionMode mode);

// A lane passes a vehicle's access mask when its own mask is 0 or shares a bit with it.
inline bool lane_passes_access(const LaneCurve& lane, std::uint32_t access_mask) {
  return lane.access_mask == 0 || (lane.access_mask & access_mask) != 0;
}

// Whether the exit lane at this index leads on along the route: yes, no or an error that stops the
// search.
using JunctionExitTest = std::function<NativeResult<bool>(std::size_t index, const LaneCurve& lane)>;

struct JunctionPath {
  double entry_offset = 0;         // m, signed: positive to the right of the incoming lane's end
  std::vector<std::size_t> path;   // lane indices, entry lane first, exit lane last
};

struct JunctionRoute {
  double entry_offset = 0;
  std::vector<LaneCurve> lanes;  // copies, entry lane first
};

// The lanes from `entry` to the best accepted exit (empty when none is accepted); of exits side by
// side the one in line with the entry lane. NoCurve when a lane it has to evaluate fails; an exit
// test's error stops the search and is returned.
NativeResult<std::vector<std::size_t>> find_exit_path_from_lane(const JunctionLanes& junction, std::size_t entry,
                                                               shm::Vec2 target, shm::Vec2 direction,
                                                               std::uint32_t access_mask, JunctionMode mode,
                                                               const JunctionExitTest& exit_test);

// The entry lane nearest the incoming lane's end (smallest |offset|, lower index on a tie) that
// leads to an accepted exit, with its path. TakeWheel when there is none.
NativeResult<JunctionPath> find_junction_path(const JunctionLanes& junction, const LaneCurve& incoming,
                                              shm::Vec2 target, shm::Vec2 direction, std::uint32_t access_mask,
                                              JunctionMode mode, const JunctionExitTest& exit_test);

// Whether `lane` goes on onto the next route step: a road the road-lane builder can follow, or a
// junction with an entry lane that starts where `lane` ends.
NativeResult<bool> lane_continues_onto_item(const NativeRead& reader, const RouteItem& next, const LaneCurve& lane,
                                            std::uint32_t access_mask, JunctionMode mode);

// The junction item's lanes from the incoming lane toward the target, leaving onto `next`.
NativeResult<JunctionRoute> route_through_junction(const NativeRead& reader, std::uint64_t junction,
                                                   const LaneCurve& incoming, shm::Vec2 target,
                                                   const RouteItem& next, std::uint32_t access_mask,
                                                   JunctionMode mode);

// Stable ascending order by absolute value in the IEEE total order: a NaN magnitude goes last.
void order_by_magnitude(std::vector<double>& values);

}  // namespace drovara::native::itinerary
