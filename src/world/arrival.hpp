#pragma once
// The arrival at the destination. In the last metres the game's navigation distance drops to
// zero or stops being trustworthy, and the route's lane data ends there too; the tracker closes
// that gap: it remembers the lane path to the route's end and the destination point on it,
// follows the distance left, decides when the truck is finishing on the remembered path and when
// it has arrived, and steers along the path meanwhile. Times are loop seconds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gps/route_gap.hpp"
#include "native/lane_record.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/snapshot.hpp"

namespace drovara::world {

struct WorldPoint3 {
  double x = 0, y = 0, z = 0;
  friend bool operator==(const WorldPoint3&, const WorldPoint3&) = default;
};

// The identity of the route end an observation was made against.
struct ArrivalRouteKey {
  std::string id;
  WorldPoint3 end;
  friend bool operator==(const ArrivalRouteKey&, const ArrivalRouteKey&) = default;
};

struct ArrivalTracker {
  std::optional<WorldPoint3> destination;
  std::optional<double> observed_at;  // the last usable route observation
  std::optional<double> remaining_m;  // world distance left to the destination
  std::optional<double> nav_distance_m;
  std::optional<WorldPoint3> truck_at_observation;
  bool path_captured = false;
  std::optional<double> captured_remaining_m;
  std::optional<double> finishing_since;
  std::optional<double> progress_max_m;
  std::optional<native::RouteDestination> route_end;  // the last route-end view used
  std::string game_id;
  std::uint64_t session_id = 0;
  std::uint32_t game_process_id = 0;
  bool has_identity = false;
  std::optional<ArrivalRouteKey> route_key;
  // The remembered path: its lanes, captured_at_s (the capture time), first_lane_t (the path's
  // start on its first lane) and the speed at capture.
  gps::RememberedRoute path;
  double speed_at_observation = 0;  // m/s, 0 when not positive
  bool arrived = false;
  bool finishing = false;

  // Everything forgotten; the identity is the caller's to set again.
  void reset();
};

namespace arrival {

// The tolerance of the projections onto the remembered path.
inline constexpr double kPathTolerance_m = 1.5;

// Once per tick with the tick's route end (none without one): follows the distance left and
// returns the route end, with destination_distance_m (and nav_distance_m) set to the remaining
// world distance when the tracker knows better than the game.
std::optional<native::RouteDestination> track_destination(ArrivalTracker& tracker,
                                                          const shm::TelemetrySnapshot& telemetry,
                                                          std::optional<native::RouteDestination> route_end,
                                                          double now);

// With the route end within 120 m: remembers the continuous lane path ahead (from the truck's
// parameter on its first lane) and the destination point on it.
void capture_destination_path(ArrivalTracker& tracker, const shm::TelemetrySnapshot& telemetry,
                              std::span<const native::LaneCurve> lanes, double start_param, double now);

// A steering value in [-1, 1] along the remembered path while it is fresh, else none.
// vehicle_kind is "truck" or "car".
std::optional<double> steer_to_destination(const ArrivalTracker& tracker, const shm::TelemetrySnapshot& telemetry,
                                           double now, std::string_view vehicle_kind);

}  // namespace arrival
}  // namespace drovara::world
