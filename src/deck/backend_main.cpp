#include "deck/backend_main.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "config/logging.hpp"
#include "deck/backend_args.hpp"
#include "deck/session.hpp"
#include "drive/local_autopilot.hpp"

namespace drovara::deck {
namespace {

constexpr const char* kTarget = "drovara_backend";

// Best effort: a closed standard error loses the line, not the exit code.
void print_error(const std::string& message) {
  fmt::print(stderr, "error: {}\n", message);
  std::fflush(stderr);
}

}  // namespace

service::AutopilotFactory make_backend_controller_factory() {
  return []() -> util::Result<drive::AutopilotHandle> {
    drive::LocalAutopilot::Options options;
    // Closing the backend gives the game's switches back before it lets go of the link.
    options.settle_cleanup_on_stop = true;
    return drive::LocalAutopilot::create(std::move(options)).handle();
  };
}

int run_backend(const std::vector<std::string>& args, const service::AutopilotFactory& make_controller) {
  const auto log_file = config::init_logging("drovara-backend");
  config::log_info(kTarget, "logging initialized at {}", log_file.string());

  auto parsed = parse_backend_args(args);
  if (!parsed) {
    config::log_error(kTarget, "invalid arguments: {}", parsed.error().message);
    config::flush_logs();
    print_error(parsed.error().message);
    return 2;
  }
  config::log_info(kTarget, "starting Stream Deck backend (port={})", parsed->port);

  auto acquired = service::acquire_service(make_controller);
  if (!acquired) {
    config::log_error(kTarget, "failed to acquire Drovara service: {}", acquired.error().message);
    config::flush_logs();
    print_error(acquired.error().message);
    return 1;
  }

  util::Status ended;
  try {
    ended = plugin::run_session(std::move(*parsed), std::move(*acquired));
  } catch (const std::exception& e) {
    ended = util::fail(e.what());
  }
  if (!ended) {
    config::log_error(kTarget, "Stream Deck backend exited with error: {}", ended.error().message);
    config::flush_logs();
    return 1;
  }
  config::flush_logs();
  return 0;
}

}  // namespace drovara::deck
