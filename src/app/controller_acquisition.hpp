#pragma once
// How the window and the headless service get the controller: host it on the service port, or
// join the process that already hosts it; then apply the --game and --vehicle choices to
// whichever controller that is, so a client changes the selection every interface shares.

#include <memory>

#include "app/cli.hpp"
#include "service/service_acquisition.hpp"
#include "util/result.hpp"

namespace drovara::app {

// Host or client (the service's acquisition; a host builds drive::make_game_controller unless a
// test gives another factory), then select_game when a game was chosen and
// select_vehicle_profile when a profile was; a refused choice closes the handle again and is
// the failure. Nothing is left running when it fails.
util::Result<std::unique_ptr<service::ServiceHandle>> probe_service_port(const StartupValues& values,
                                                                         const service::AutopilotFactory& factory,
                                                                         const service::ServiceOptions& options = {});
util::Result<std::unique_ptr<service::ServiceHandle>> probe_service_port(const StartupValues& values);

// The one clean shutdown of every mode that holds the service. A host lets go of every game
// control and stops its server and controller; a client closes only its own connection, and the
// host lets go of what this client held - the autopilot another interface drives stays engaged.
void shut_down_service(service::ServiceHandle& handle);

}  // namespace drovara::app
