/*
 * Connects the controller's service-stop calls to the world module. The neighbour owns the index
 * and the game readers, while the plans and the event log stay in the controller state and are
 * lent to the step on each update. A flag carries the news of an index refresh from refresh_index
 * to the next update.
 */
#include "drive/service_stop_neighbour.hpp"

#include <utility>

#include "drive/autopilot_state.hpp"
#include "world/service_stop_game.hpp"

namespace drovara::drive {

ServiceStopNeighbour::ServiceStopNeighbour()
    : ServiceStopNeighbour(std::make_shared<world::GameServiceStopMap>(),
                           std::make_unique<world::GameServiceStopReaders>()) {}

ServiceStopNeighbour::ServiceStopNeighbour(std::shared_ptr<const world::ServiceStopMap> map,
                                           std::unique_ptr<world::ServiceStopReaders> readers)
    : indexer_(std::move(map)), readers_(std::move(readers)) {}

void ServiceStopNeighbour::refresh_index(const shm::TelemetrySnapshot& frame) {
  indexer_.refresh_service_stop_index(frame);
  refreshed_since_update_ = true;
}

ServiceStopDirectives ServiceStopNeighbour::update(AutopilotState& state, const shm::TelemetrySnapshot& frame,
                                                   double t) {
  // The log callback refers to state, so the context must not outlive this call. Exchange reads
  // and clears the flag together: after one refresh the first update passes true, and a second
  // update without another refresh passes false.
  world::ServiceStopContext context{state.service_stop_plans.rest_stop,
                                    state.service_stop_plans.fuel_stop,
                                    state.service_stop_plans.service_stop_scan,
                                    indexer_,
                                    *readers_,
                                    state.identification.vehicle_profile == config::VehicleProfile::car,
                                    [&state](std::string_view line) { autopilot::push_event(state.event_log, line); },
                                    std::exchange(refreshed_since_update_, false)};
  return world::update_service_stops(context, frame, t);
}

}  // namespace drovara::drive
