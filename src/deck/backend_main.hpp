#pragma once
// The whole start-up of drovara_backend: logger, arguments, the shared controller, the session,
// and the exit code (0 normal end, 1 no controller or a session error, 2 invalid arguments).

#include <string>
#include <vector>

#include "drive/game_controller.hpp"
#include "service/service_acquisition.hpp"

namespace drovara::deck {

// `args` without the program name. A backend that finds the service port free hosts the
// controller `make_controller` builds: the one every program hosts, unless a test gives another.
// Ctrl+C, a kill or the console closing end the session as the application's close does.
int run_backend(const std::vector<std::string>& args,
                const service::AutopilotFactory& make_controller = drive::make_game_controller);

}  // namespace drovara::deck
