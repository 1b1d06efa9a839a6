#pragma once
// Route-gap bridging: the last good lane path is remembered with the route it belonged to, so that
// for a fraction of a second (up to 1.2 s at low speed) the truck keeps steering along it while
// the live path is missing, and so that a fresh live path that merely continues it keeps its cap.
// Pure functions over the cache the controller owns; nothing here logs or fails: a refusal is an
// absent result. "now" is the controller time in seconds.
//
// Lane fields use native's names: company_lane (path end lane), junction_run (native branch),
// run_stop (branch end), cross_check (boundary exempt), junction (lies in a junction), nav_id
// (navigation rule), access_mask (lane mask).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/lane_record.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/snapshot.hpp"

namespace drovara::gps {

// The identity of a navigation route: the game session and process it runs in and its destination.
struct RouteKey {
  std::string game_id;
  std::string destination_label;  // the destination node's id text
  std::uint64_t session_id = 0;
  std::array<std::uint64_t, 3> destination_ids{};  // bit patterns of the destination's x, y, z
  std::uint32_t game_process_id = 0;

  friend bool operator==(const RouteKey&, const RouteKey&) = default;
  // Two absent keys count as the same route; one absent key differs from any present one.
  static bool equals(const std::optional<RouteKey>& a, const std::optional<RouteKey>& b) { return a == b; }
};

// A remembered lane path. The destination tracker keeps its own path in this record too: it sets
// extended_age and may add fields of its own below, which the route-gap code never touches.
struct RememberedRoute {
  std::optional<double> captured_at_s;  // controller time of capture
  // Nonzero: a projection accepts a capture up to 12 s old instead of 2 s. The route-gap cache
  // always stores 0.
  std::uint64_t extended_age = 0;
  std::optional<std::vector<native::LaneCurve>> lanes;  // [0] is the lane the truck was on
  double first_lane_t = 0;                              // the truck's parameter on lanes[0]
  double speed_at_capture_ms = 0;
};

struct RouteGapCache {
  bool valid = false;
  double captured_x = 0, captured_z = 0;  // truck position at capture
  std::optional<RememberedRoute> route;
  std::optional<RouteKey> route_key;
  double cap_ms = 0;          // the GPS drive's speed cap at capture, m/s
  double nav_distance_m = 0;  // navigation distance at capture

  void clear() { *this = RouteGapCache{}; }
};

// The truck projected onto a remembered path.
struct RouteProjection {
  double distance_m = 0;       // truck to the path point
  std::size_t lane_index = 0;  // into the remembered lanes
  double t = 0;                // on that lane
  double along_m = 0;          // along the path from the captured point
};

struct GapSteering {
  std::vector<native::LaneCurve> lanes;  // from the lane the truck is projected on
  double steer = 0;                      // [-1, 1], positive left
  double lane_t = 0;                     // on lanes[0]
  double cap_ms = 0;
};

// One diagnostic line about the gap between the live and the remembered path.
struct RouteGapDescription {
  std::optional<std::int64_t> age_ms;
  bool same_route = false;
  double live_length_m = 0;  // ahead of the truck, 0.01 m
  std::size_t live_count = 0;
  std::size_t cached_count = 0;
  // distance_m, lane_index, t, along_m, each to 0.001.
  std::optional<std::array<double, 4>> cached_projection;

  // "RouteGapDescription { age_ms: Some(120), same_route: true, ... }".
  std::string text() const;
};

namespace route_gap {

// The tolerance of the route-gap operations' own projections (the destination tracker uses 1.5 m).
inline constexpr double kGapProjectionTolerance_m = 2.45;

// Absent without a destination, with an empty destination label, or with a navigation distance
// not above 0 (NaN included).
std::optional<RouteKey> route_key(const shm::TelemetrySnapshot& telemetry, const native::TrafficSnapshot& snapshot);

// Clears the cache, then keeps the live path when a route key exists and the lanes form a chain.
void remember_live_route(RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                         const native::TrafficSnapshot& snapshot, std::span<const native::LaneCurve> lanes, double t,
                         double cap_ms, double now);

// Drops whatever is remembered.
inline void forget_cached_route(RouteGapCache& cache) { cache.clear(); }

// The nearest point of the remembered path ahead of the truck within `tolerance_m`, heading the
// truck's way and at its height; absent when the capture is too old or nothing qualifies.
std::optional<RouteProjection> project_to_nav_distance(const RememberedRoute& route,
                                                       const shm::TelemetrySnapshot& telemetry, double now,
                                                       double tolerance_m);

// The remembered cap when the live path continues the remembered one.
std::optional<double> live_route_continues_cached(const RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                                                  const native::TrafficSnapshot& snapshot,
                                                  std::span<const native::LaneCurve> lanes, double t, double now);

// Steering along the remembered path while the live one is missing (`live` absent) or too short.
// `vehicle_kind` is "truck" or "car".
std::optional<GapSteering> steer_through_gap(const RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                                             const native::TrafficSnapshot& snapshot, double now,
                                             std::string_view vehicle_kind, std::optional<double> yaw_rate,
                                             double wheelbase_m,
                                             std::optional<std::span<const native::LaneCurve>> live);

RouteGapDescription describe_gap(const RouteGapCache& cache, const shm::TelemetrySnapshot& telemetry,
                                 const native::TrafficSnapshot& snapshot, std::span<const native::LaneCurve> live,
                                 double t, double now);

// The live lanes laid over the first remembered ones, the rest of the remembered path after them,
// and the truck's parameter on the first lane. Absent unless the live path is shorter.
std::optional<std::pair<std::vector<native::LaneCurve>, double>> splice_live_into_cached(
    double x, double z, std::span<const native::LaneCurve> remembered, std::span<const native::LaneCurve> live,
    double t);

}  // namespace route_gap
}  // namespace drovara::gps
