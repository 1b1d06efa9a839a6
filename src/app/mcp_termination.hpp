#pragma once
// Termination requests in the mcp mode. The MCP server blocks in a read of standard input that a
// signal cannot end, so a termination request is served on the watch's thread: the controller
// this process hosts (if it hosts one) lets go of every game control, the logs are flushed and
// the process ends at once with status 0. Sockets close with the process: clients of a hosted
// service see the host go, and a host this process joined lets go of what this client held.

#include <memory>
#include <mutex>
#include <vector>

#include "service/service_acquisition.hpp"

namespace drovara::app {

class HostedControllers {
 public:
  // `factory` with every controller it makes remembered (weakly: the service owns them).
  service::AutopilotFactory remembering(service::AutopilotFactory factory);
  // Releases every control of each remembered controller that still exists.
  void release_all();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<drive::Autopilot>> made_;
};

// The mcp mode with the termination watch described above.
util::Status run_mcp_with_termination(const service::AutopilotFactory& factory);

}  // namespace drovara::app
