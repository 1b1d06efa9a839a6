#pragma once
// The lanes from where the truck is, through the junction that holds a service stop, to the
// stop's position: the junction lanes the truck can enter (near it and pointing its way),
// followed depth first through their successors, keeping the chain that passes nearest the
// target.

#include <cstdint>
#include <optional>
#include <vector>

#include "native/game_build.hpp"
#include "native/gps_route.hpp"
#include "native/junction_reader.hpp"
#include "native/lane_record.hpp"
#include "native/native_read.hpp"
#include "shm/lane_curve.hpp"

namespace drovara::native::itinerary {

struct JunctionLaneMatch {
  std::vector<LaneCurve> lanes;  // from the entry lane to the lane passing nearest the target
  double along_to_target = 0;    // m from the first lane's start to the last lane's point nearest the target
};

// The two searches differ only in these numbers.
struct JunctionMatchLimits {
  double entry_distance = 6.5;  // m from the truck to an entry lane
  double entry_dot = 0.65;      // its tangent against the truck's forward
  double entry_margin = 4.0;    // m beyond the nearest entry lane still kept
  std::size_t entry_lanes = 3;
  std::size_t paths = 96;          // taken from the stack per junction
  std::size_t path_lanes = 8;      // a path is extended while shorter
  bool drop_flagged_exit = false;  // a path whose lane ends at a bit-25 road is dropped
  bool route_acceptance = false;   // the route variant's test and distance
  double better_by = 0.25;         // m nearer the target than the best to replace it
  double final_limit = 40;         // m: a farther best is no match (item variant)
};
inline constexpr JunctionMatchLimits kItemMatchLimits{};
inline constexpr JunctionMatchLimits kRouteMatchLimits{6.5, 0.65, 2.5, 3, 96, 6, true, true, 0.5, 0};

// The lanes of one junction item toward the target, or none (every error is dropped).
std::optional<JunctionLaneMatch> match_junction_lanes(const NativeRead& reader, std::uint64_t junction_item,
                                                      double truck_x, double truck_z, shm::Vec2 forward,
                                                      double target_x, double target_z,
                                                      JunctionLaneCache* junction_cache);

// The best lanes toward the target over every junction of the route around the truck (150 m
// ahead), or none; the target must lie 12 to 180 m from the truck.
std::optional<JunctionLaneMatch> match_route_junction_lanes(const NativeRead& reader, std::uint64_t module_base,
                                                            const GameBuild& build, double navigation_distance,
                                                            double truck_x, double truck_z, shm::Vec2 forward,
                                                            double target_x, double target_z, RouteCache* route_cache,
                                                            JunctionLaneCache* junction_cache);

}  // namespace drovara::native::itinerary
