#pragma once
// The MCP session's control service over the shared service acquisition: the first tool that
// needs the controller either hosts it in this process (and serves it on the RPC port) or joins
// the process that already hosts it.

#include "service/control_service.hpp"
#include "service/service_acquisition.hpp"

namespace drovara::service {

// Each call acquires anew (host or client) and wraps the handle; closing the wrapper closes the
// handle. The factory runs only when this process ends up hosting.
AcquireService acquire_shared_service(AutopilotFactory make_controller, ServiceOptions options = {});

}  // namespace drovara::service
