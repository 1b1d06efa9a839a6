#include "app/headless_mode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "app/controller_acquisition.hpp"
#include "app/shutdown_request.hpp"

namespace drovara::app {

std::string headless_banner() {
  return fmt::format("ETS/ATS Drovara v{} headless service running. Press Ctrl+C to stop.", kProgramVersion);
}

util::Status run_headless(const StartupValues& values) {
  // Watching first: a signal during the acquisition is not lost, the wait below then ends at
  // its first look.
  ShutdownRequest shutdown;
  auto acquired = probe_service_port(values);
  if (!acquired) return util::unexpected(acquired.error());
  std::cout << headless_banner() << std::endl;

  // The controller's own threads do the work; this thread only waits.
  while (!shutdown.requested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  shut_down_service(**acquired);
  return {};
}

}  // namespace drovara::app
