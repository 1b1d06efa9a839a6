#pragma once
// The whole start-up of drovara_backend: logger, arguments, the shared controller, the session,
// and the exit code (0 normal end, 1 no controller or a session error, 2 invalid arguments).

#include <string>
#include <vector>

#include "service/service_acquisition.hpp"

namespace drovara::deck {

// The in-process controller for a backend that finds the service port free.
service::AutopilotFactory make_backend_controller_factory();

// `args` without the program name.
int run_backend(const std::vector<std::string>& args,
                const service::AutopilotFactory& make_controller = make_backend_controller_factory());

}  // namespace drovara::deck
