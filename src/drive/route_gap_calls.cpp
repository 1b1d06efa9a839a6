// Stand-ins for the remembered route, the own-lane search and the arrival tracker, as the GPS drive section calls them.

#include "drive/route_gap_calls.hpp"

#include <fmt/format.h>

#include "drive/autopilot_state.hpp"

namespace drovara::drive::route_gap {

// The cache is left unread and unchanged, so a route stored by remember_live_route does not lead
// to gap steering here.
std::optional<GapSteering> steer_through_gap(RouteGapCache&, const shm::TelemetrySnapshot&,
                                             const native::TrafficSnapshot&, double, std::string_view,
                                             std::optional<double>, std::optional<std::span<const native::LaneCurve>>,
                                             double) {
  return std::nullopt;
}

// Gives no cap even for the very lanes that were just stored; an empty result means "not
// confirmed", not a cap of zero.
std::optional<double> live_route_continues_cached(RouteGapCache&, const shm::TelemetrySnapshot&,
                                                  const native::TrafficSnapshot&, std::span<const native::LaneCurve>,
                                                  double, double) {
  return std::nullopt;
}

// Overwrites the previous route as a whole. An empty `lanes` still counts as stored: the path is
// then present with zero curves.
void remember_live_route(RouteGapCache& cache, const shm::TelemetrySnapshot&, const native::TrafficSnapshot&,
                         std::span<const native::LaneCurve> lanes, double t, double now) {
  cache.lanes.emplace(lanes.begin(), lanes.end());
  cache.t = t;
  // Must be in seconds on the same clock as the `now` given to describe_gap, which subtracts the
  // two.
  cache.stored_at = now;
}

std::string describe_gap(const RouteGapCache& cache, const shm::TelemetrySnapshot&, const native::TrafficSnapshot&,
                         std::span<const native::LaneCurve> lanes, double, double now) {
  // Stored at 12.0 and asked at 12.25 gives 250 ms. With nothing stored the age is 0, the same as
  // for a route stored this instant.
  const double age_ms = cache.stored_at ? (now - *cache.stored_at) * 1000.0 : 0.0;
  return fmt::format("RouteGapDescription {{ age_ms: {:.0}, live_count: {}, cached_count: {} }}", age_ms,
                     lanes.size(), cache.lanes ? cache.lanes->size() : 0);
}

void forget_cached_route(RouteGapCache& cache) { cache.forget(); }

}  // namespace drovara::drive::route_gap

namespace drovara::drive::own_lane {

std::optional<LaneKeeping> locate_player_lane(AutopilotState&, const shm::TelemetrySnapshot&, std::string_view,
                                              std::optional<double>) {
  return std::nullopt;
}

}  // namespace drovara::drive::own_lane

namespace drovara::drive::arrival {

// Both flags keep their default of false.
ArrivalProgress progress(const AutopilotState&) { return {}; }

// Empty rather than 0.0, since zero would itself be a steering command.
std::optional<double> steer_to_destination(AutopilotState&, const shm::TelemetrySnapshot&, double, std::string_view) {
  return std::nullopt;
}

}  // namespace drovara::drive::arrival
