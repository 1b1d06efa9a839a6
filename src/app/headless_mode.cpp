#include "app/headless_mode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "app/controller_acquisition.hpp"
#include "app/headless_report.hpp"
#include "app/shutdown_request.hpp"

namespace drovara::app {
namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(100);
// The status is read every fifth step: often enough that a game coming or going shows at once,
// and on a client one request every half second.
constexpr int kStepsPerLook = 5;

void print_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::cout << line << '\n';
  if (!lines.empty()) std::cout << std::flush;
}

}  // namespace

std::string headless_banner() {
  return fmt::format("ETS/ATS Drovara v{} headless service running. Press Ctrl+C to stop.", kProgramVersion);
}

util::Status run_headless(const StartupValues& values) {
  // Watching first: a signal during the acquisition is not lost, the wait below then ends at
  // its first look.
  ShutdownRequest shutdown;
  // The vehicle profile can only be chosen for a loaded vehicle; the report applies it, now or
  // once the game has loaded one.
  StartupValues acquire_with = values;
  acquire_with.vehicle.reset();
  auto acquired = probe_service_port(acquire_with);
  if (!acquired) return util::unexpected(acquired.error());
  service::ServiceHandle& handle = **acquired;
  HeadlessReport report(*handle.autopilot(), values.vehicle);
  auto started = report.start();
  if (!started) {
    handle.close();
    return util::unexpected(started.error());
  }
  std::cout << headless_banner() << std::endl;
  print_lines(*started);

  // The controller's own threads do the work; this thread waits and tells what it sees.
  for (int step = 1; !shutdown.requested(); ++step) {
    std::this_thread::sleep_for(kWaitStep);
    if (step % kStepsPerLook == 0 && !shutdown.requested()) print_lines(report.poll());
  }
  shut_down_service(handle);
  return {};
}

}  // namespace drovara::app
