#pragma once
// The GPS drive section's calls into the remembered route that spans short gaps in the live lane
// path, the own-lane search and the arrival tracker. Until those land each answers "nothing to
// add": no gap steering, no confirmation of the live path, no own lane, never arrived.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drive/gps_section.hpp"
#include "native/lane_record.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/snapshot.hpp"

namespace drovara::drive::route_gap {

// Steering through a gap on the remembered route, with its own lane path.
struct GapSteering {
  double command = 0;
  std::vector<native::LaneCurve> lanes;
  double t = 0;
  double cap = 0;
};

std::optional<GapSteering> steer_through_gap(RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                                             const native::TrafficSnapshot& traffic, double now,
                                             std::string_view vehicle_kind, std::optional<double> yaw_rate,
                                             std::optional<std::span<const native::LaneCurve>> live_path,
                                             double wheelbase_m);
// The cap of the remembered route when the live path continues it.
std::optional<double> live_route_continues_cached(RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                                                  const native::TrafficSnapshot& traffic,
                                                  std::span<const native::LaneCurve> lanes, double t, double now);
void remember_live_route(RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                         const native::TrafficSnapshot& traffic, std::span<const native::LaneCurve> lanes, double t,
                         double now);
// The debug form of the gap between the live path and the remembered route.
std::string describe_gap(const RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                         const native::TrafficSnapshot& traffic, std::span<const native::LaneCurve> lanes, double t,
                         double now);
void forget_cached_route(RouteGapCache& cache);

}  // namespace drovara::drive::route_gap

namespace drovara::drive::own_lane {

// The truck's own lane and the steering that keeps it there.
struct LaneKeeping {
  double steer = 0;
  std::vector<native::LaneCurve> lanes;
  double t = 0;
};
std::optional<LaneKeeping> locate_player_lane(AutopilotState& state, const shm::TelemetrySnapshot& telemetry,
                                              std::string_view vehicle_kind, std::optional<double> yaw_rate);

}  // namespace drovara::drive::own_lane

namespace drovara::drive::arrival {

struct ArrivalProgress {
  bool arrived = false;
  bool finishing = false;
};
ArrivalProgress progress(const AutopilotState& state);
// The steering command toward the remembered destination point, when there is one.
std::optional<double> steer_to_destination(AutopilotState& state, const shm::TelemetrySnapshot& telemetry, double now,
                                           std::string_view vehicle_kind);

}  // namespace drovara::drive::arrival
