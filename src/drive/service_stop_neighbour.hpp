#pragma once
// The world module's service-stop step as the controller's ServiceStops neighbour: the world
// index over the game's map items, the route scan and the detour planner over game memory.

#include <memory>

#include "drive/neighbours.hpp"
#include "world/service_stop_index.hpp"
#include "world/service_stops.hpp"

namespace drovara::drive {

class ServiceStopNeighbour final : public ServiceStops {
 public:
  // With the running game's readers and map.
  ServiceStopNeighbour();
  ServiceStopNeighbour(std::shared_ptr<const world::ServiceStopMap> map, std::unique_ptr<world::ServiceStopReaders> readers);

  void refresh_index(const shm::TelemetrySnapshot& frame) override;
  ServiceStopDirectives update(AutopilotState& state, const shm::TelemetrySnapshot& frame, double t) override;

  const world::ServiceStopIndexer& indexer() const { return indexer_; }

 private:
  // Joins its builder threads when the controller state drops the neighbour.
  world::ServiceStopIndexer indexer_;
  std::unique_ptr<world::ServiceStopReaders> readers_;
  // The tick refreshes the index at its start, before the step: the step then does not open and
  // check the game a second time in the same tick.
  bool refreshed_since_update_ = false;
};

}  // namespace drovara::drive
