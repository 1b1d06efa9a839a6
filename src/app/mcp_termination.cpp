/*
 * Ends an MCP session on a termination request: the wrapped factory records each controller it
 * makes, and the shutdown callback disconnects those still alive, flushes the logs and exits.
 */
#include "app/mcp_termination.hpp"

#include <cstdlib>

#include "app/mcp_mode.hpp"
#include "app/shutdown_request.hpp"
#include "config/logging.hpp"

namespace drovara::app {

service::AutopilotFactory HostedControllers::remembering(service::AutopilotFactory factory) {
  return [this, factory = std::move(factory)]() -> util::Result<drive::AutopilotHandle> {
    auto made = factory();
    if (made) {
      std::lock_guard lock(mu_);
      made_.push_back(*made);
    }
    return made;
  };
}

void HostedControllers::release_all() {
  // Strong handles are gathered under the lock but disconnected after it is released, so a slow
  // disconnect does not block the factory.
  std::vector<drive::AutopilotHandle> alive;
  {
    std::lock_guard lock(mu_);
    for (const auto& weak : made_) {
      if (auto strong = weak.lock()) alive.push_back(std::move(strong));
    }
  }
  // disconnect, as in every other mode's shutdown: every control released under "disconnected".
  for (const auto& controller : alive) controller->disconnect();
}

util::Status run_mcp_with_termination(const service::AutopilotFactory& factory) {
  // Declared before the shutdown watch, so it is destroyed after it and the callback's reference
  // stays valid.
  HostedControllers hosted;
  ShutdownRequest shutdown([&hosted] {
    hosted.release_all();
    config::flush_logs();
    std::_Exit(0);
  });
  return run_mcp_mode(hosted.remembering(factory));
}

}  // namespace drovara::app
