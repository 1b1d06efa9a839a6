#pragma once
// The traffic picture read from the running game: snapshots through the awareness cache, lights
// looked up by id in the frame's game process.

#include <mutex>

#include "native/traffic_picture.hpp"
#include "native/traffic_read.hpp"

namespace drovara::native {

class GameTrafficPicture final : public TrafficPicture {
 public:
  explicit GameTrafficPicture(const platform::Clock& clock, awareness::ProcessOpener opener = awareness::open_game_reader,
                              const GameBuilds* builds = nullptr);

  TrafficSnapshot traffic_snapshot(const shm::TelemetrySnapshot& frame, const TrafficRequest& request) override;
  std::optional<std::string> light_state_by_id(const shm::TelemetrySnapshot& frame, std::string_view id) override;
  // The follower's brake behind the lead vehicle of the red-light snapshot, which the tick's
  // red-light request shares within 150 ms.
  double lead_vehicle_brake(const shm::TelemetrySnapshot& frame, const LeadFollowRequest& request) override;

 private:
  // The controller calls under its state lock; this one only guards callers that do not.
  std::mutex mu_;
  awareness::AwarenessCache cache_;
};

}  // namespace drovara::native
