#pragma once
// The environment of an acquisition test: the RPC key file in a fresh folder (APPDATA), and a
// service port that was free a moment ago (TARVOSSA_PORT), so no test touches the user's folders
// or a fixed port.

#include <cstdint>
#include <memory>

#include "support/fake_autopilot.hpp"
#include "service/service_acquisition.hpp"
#include "support/temp_env.hpp"

namespace drovara::testing {

// A loopback port nobody listens on right now.
std::uint16_t free_loopback_port();

struct ServiceEnv {
  ServiceEnv();
  TempDir dir;
  ScopedEnv env;
  std::uint16_t port = 0;
};

// A factory handing out `fake` as the hosted controller.
service::AutopilotFactory factory_of(const std::shared_ptr<FakeAutopilot>& fake);

}  // namespace drovara::testing
