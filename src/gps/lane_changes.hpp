#pragma once
// The lateral decisions of the GPS drive step: route merges before a junction, passes, returns,
// keeping right and the waits at native lane branches, over the step's working values. Each ends
// in no lateral move, a lateral target (steered "LANE CHANGE") or a wait ("CHECK LANE" with a
// cap and a cap_reason). An answer that is not a value is an error that ends the step (none:
// carry on).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gps/gps_drive_memory.hpp"
#include "gps/gps_step.hpp"
#include "native/gps_route.hpp"
#include "native/itinerary_player_lane.hpp"
#include "native/lane_record.hpp"

namespace drovara::gps {

// A merge the route needs before a junction: the route's lane lies `offset_m` (positive right)
// beside the path's last lane.
struct RouteMergeNeed {
  std::uint64_t junction_item = 0;
  std::optional<std::size_t> item_after;    // the route item after the junction
  std::vector<native::LaneCurve> junction_lanes;  // empty when found through junction paths
  double offset_m = 0;
  bool found_through_paths = false;
};

// The step's values the lateral decisions read and may change (the flags, the path, the cap and
// the lateral target); the memory's cap_reason is written through `memory`.
struct LaneChangeStep {
  // ---- read only ----
  const native::NativeRead* reader = nullptr;
  native::VerifiedBuild build;
  const shm::TelemetrySnapshot* telemetry = nullptr;
  const GpsStepInputs* inputs = nullptr;
  GpsDriveMemory* memory = nullptr;  // null: only the plain route merge is possible
  const native::itinerary::PlayerLane* player = nullptr;
  // The truck's lane as the step tracks it (the manoeuvre's target lane while one runs).
  const native::LaneCurve* truck_lane = nullptr;
  const native::itinerary::GpsRoute* route = nullptr;
  std::uint64_t registry = 0;  // the traffic registry: its live lane records measure lane spacing and
                               // show lanes and traffic beside the truck
  bool road_lane = false;      // the truck's lane record is a road lane
  std::optional<std::size_t> last_walked_item;  // the last route item the road walk reached
  std::uint32_t vehicle_mask = 64;
  double now = 0;
  double t = 0;               // the truck's parameter on path[0]
  double lane_horizon_m = 0;  // L
  bool walk_ran = false;      // the junction lane walk ran this step
  bool flagged_road_ahead = false;

  // ---- may change ----
  std::vector<native::LaneCurve> path;
  std::vector<native::LaneCurve> route_lanes;
  double cap = 0;
  bool wait_route = false;
  bool wait_match = false;
  bool check_lane = false;
  bool company = false;
  std::optional<double> lateral_target;  // the offset being steered to; none: the lane itself
  std::optional<RouteMergeNeed> route_merge;
  bool route_change_pending = false;
};

namespace gps_drive {

// A junction plan whose route lane lies further aside than this needs a merge.
inline constexpr double kMergeOffsetThreshold = 1.4;  // m

// Route merges, manoeuvres on the road and native lane branch gaps; an error ends the step.
std::optional<native::NativeError> decide_lane_changes(LaneChangeStep& step);

// The path's length ahead of the truck's parameter t on its first lane, m.
double lanes_length(std::span<const native::LaneCurve> lanes, double t);
bool has_company_entry(std::span<const native::LaneCurve> lanes);
// Whether a lane ends the path: the game's path end or a company entry.
bool has_path_end(std::span<const native::LaneCurve> lanes);

}  // namespace gps_drive
}  // namespace drovara::gps
