/*
 * Gives each test its own port and key folder through environment variables, and wraps a fake as a
 * hosted controller.
 */
#include "service_env.hpp"

#include <stdexcept>
#include <string>

namespace drovara::testing {

std::uint16_t free_loopback_port() {
  auto bound = service::LoopbackListener::bind(0);
  if (bound.kind != service::LoopbackListener::Kind::listener) throw std::runtime_error("bind failed: " + bound.error);
  // The port is read before bound is destroyed; leaving the function then frees it for the test.
  return bound.listener->address().port;
}

ServiceEnv::ServiceEnv() {
  env.set("APPDATA", dir.path().string());
  port = free_loopback_port();
  env.set("TARVOSSA_PORT", std::to_string(port));
}

service::AutopilotFactory factory_of(const std::shared_ptr<FakeAutopilot>& fake) {
  return [fake]() -> util::Result<drive::AutopilotHandle> { return drive::AutopilotHandle(fake); };
}

}  // namespace drovara::testing
