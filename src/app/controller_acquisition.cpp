/*
 * Obtains a service handle, applies the start-up choices to its autopilot, and offers the matching
 * shutdown. The short overload passes the real controller factory and default options to the long
 * one. The caller owns the returned handle and passes it to shut_down_service when done.
 */
#include "app/controller_acquisition.hpp"

#include <string>
#include <utility>

#include "drive/game_controller.hpp"

namespace drovara::app {

util::Result<std::unique_ptr<service::ServiceHandle>> probe_service_port(const StartupValues& values,
                                                                         const service::AutopilotFactory& factory,
                                                                         const service::ServiceOptions& options) {
  auto acquired = service::acquire_service(factory, options);
  if (!acquired) return util::unexpected(acquired.error());
  auto handle = std::move(*acquired);
  drive::Autopilot& autopilot = *handle->autopilot();

  util::Status applied;
  if (values.game) applied = autopilot.select_game(std::string(game_id_text(*values.game)));
  // The game goes first, and a refused game skips the profile. With neither choice made, the
  // initial status already counts as success.
  if (applied && values.vehicle) applied = autopilot.select_vehicle_profile(std::string(vehicle_profile_text(*values.vehicle)));
  if (!applied) {
    handle->close();
    return util::unexpected(applied.error());
  }
  return handle;
}

util::Result<std::unique_ptr<service::ServiceHandle>> probe_service_port(const StartupValues& values) {
  return probe_service_port(values, drive::make_game_controller);
}

void shut_down_service(service::ServiceHandle& handle) {
  // A repeated call ends here, so a closed handle is not asked for its autopilot.
  if (handle.closed()) return;
  // On a host this releases every control under "disconnected"; on a client it only drops the
  // connection.
  handle.autopilot()->disconnect();
  handle.close();
}

}  // namespace drovara::app
