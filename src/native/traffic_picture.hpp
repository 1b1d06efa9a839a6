#pragma once
// The traffic picture: what the controller asks of game memory about the world around the truck.
// Game-memory failures never cross as errors; they arrive inside the answers. The stand-in knows
// nothing, so a controller runs without the game-memory readers.

#include <optional>
#include <string>
#include <string_view>

#include "native/lane_view.hpp"
#include "native/traffic_snapshot.hpp"
#include "shm/snapshot.hpp"

namespace drovara::native {

// What the lead-vehicle follower is asked for while the driver drives.
struct LeadFollowRequest {
  double queue_gap_m = 0;
  double time_gap_s = 0;
  double min_gap_m = 0;
  double distance_m = 0;  // the red-brake distance: how far ahead it looks
  double speed_ms = 0;
};

class TrafficPicture {
 public:
  virtual ~TrafficPicture() = default;

  // The snapshot for this frame and request; repeated requests within 150 ms share one read.
  virtual TrafficSnapshot traffic_snapshot(const shm::TelemetrySnapshot& frame, const TrafficRequest& request) = 0;

  // The state text of the light with this id, read from the frame's game process; none when it
  // cannot be read.
  virtual std::optional<std::string> light_state_by_id(const shm::TelemetrySnapshot& frame, std::string_view id) = 0;

  // The traffic light ahead of the truck: the light of the lane view of a red-light snapshot.
  std::optional<LightAhead> light_ahead(const shm::TelemetrySnapshot& frame);

  // The lead-vehicle follower's brake (0 to 1) for the vehicles ahead.
  virtual double lead_vehicle_brake(const shm::TelemetrySnapshot& frame, const LeadFollowRequest& request) = 0;
};

// Sees no game: every snapshot is "off", "unsupported" or "unavailable" with nothing in it, no
// light is known by id and no vehicle makes it brake.
class NoTrafficPicture final : public TrafficPicture {
 public:
  TrafficSnapshot traffic_snapshot(const shm::TelemetrySnapshot& frame, const TrafficRequest& request) override;
  std::optional<std::string> light_state_by_id(const shm::TelemetrySnapshot&, std::string_view) override {
    return std::nullopt;
  }
  double lead_vehicle_brake(const shm::TelemetrySnapshot&, const LeadFollowRequest&) override { return 0.0; }
};

}  // namespace drovara::native
