/*
 * Settles the traffic answers that need no game memory. One function either finishes the snapshot
 * or returns none, which tells its caller to read the game; the picture without a reader turns
 * that none into an unavailable snapshot.
 */
#include "native/traffic_picture.hpp"

#include <cstdint>
#include <iterator>
#include <utility>

namespace drovara::native {

std::uint32_t TrafficRequest::mask() const {
  // The order fixes the bits: a request for the red light alone gives 1 << 4 = 16. The snapshot
  // cache keys on this number.
  const bool flags[] = {lanes, all_traffic, gps_route, follow, red_light, arrival, gps_traffic};
  std::uint32_t m = 0;
  for (std::uint32_t i = 0; i < std::size(flags); ++i)
    if (flags[i]) m |= 1u << i;
  return m;
}

namespace awareness {

TrafficSnapshot make_unavailable_snapshot() {
  TrafficSnapshot s;
  s.status = "unavailable";
  s.g_meter.source = 2;
  return s;
}

std::optional<TrafficSnapshot> snapshot_without_reading(const shm::TelemetrySnapshot& frame,
                                                        const TrafficRequest& request) {
  TrafficSnapshot s = make_unavailable_snapshot();
  // Tested first, so an empty request is "off" even for an unsupported game or without a process.
  if (!request.any()) {
    s.status = "off";
  } else if (frame.game_id != "eut2" && frame.game_id != "ats") {
    s.status = "unsupported";
  } else if (frame.game_process_id != 0) {
    return std::nullopt;
  }
  return s;
}

}  // namespace awareness

std::optional<LightAhead> TrafficPicture::light_ahead(const shm::TelemetrySnapshot& frame) {
  TrafficRequest request;
  request.red_light = true;
  TrafficSnapshot snapshot = traffic_snapshot(frame, request);
  // A snapshot that could not be read has no lane view, so failure and no light look alike here.
  if (!snapshot.lane_view) return std::nullopt;
  return std::move(snapshot.lane_view->light_ahead);
}

TrafficSnapshot NoTrafficPicture::traffic_snapshot(const shm::TelemetrySnapshot& frame, const TrafficRequest& request) {
  // Without a game-memory reader a process that is there cannot be read either.
  return awareness::snapshot_without_reading(frame, request).value_or(awareness::make_unavailable_snapshot());
}

}  // namespace drovara::native
