/*
 * Builds the two callables a session takes as its dependencies. Each shares its recording state
 * with the test, so counts and calls can still be read after the session has destroyed the service
 * or link.
 */
#include "mcp_fakes.hpp"

namespace drovara::testing {

service::AcquireService fake_acquire(std::shared_ptr<FakeController> controller) {
  return [controller]() -> util::Result<std::unique_ptr<service::ControlService>> {
    // Counted before the failure check, so a refused attempt counts too.
    ++controller->acquisitions;
    if (controller->acquire_failure) return util::fail(*controller->acquire_failure);
    return std::unique_ptr<service::ControlService>(std::make_unique<FakeControlService>(controller));
  };
}

service::mcp::OpenTelemetryLink fake_link_factory(std::shared_ptr<FakeGameState> state) {
  return [state]() -> std::unique_ptr<service::mcp::TelemetryLink> {
    ++state->opened;
    return std::make_unique<FakeTelemetryLink>(state);
  };
}

}  // namespace drovara::testing
