#include "deck/backend_main.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "config/logging.hpp"
#include "deck/backend_args.hpp"
#include "deck/session.hpp"
#include "platform/termination_signals.hpp"

namespace drovara::deck {
namespace {

constexpr const char* kTarget = "drovara_backend";

// Best effort: a closed standard error loses the line, not the exit code.
void print_error(const std::string& message) {
  fmt::print(stderr, "error: {}\n", message);
  std::fflush(stderr);
}

}  // namespace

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

  // Ctrl+C, a kill, the console closing: the session ends as at the application's close, so its
  // shutdown lets go of the held game buttons and a hosted controller gives the game's controls
  // back. Watched before the acquisition, so an early request is not lost; the watch lasts until
  // that shutdown is done, which a closing Windows console waits for.
  std::atomic<bool> end_requested{false};
  platform::OsError watch_error;
  const auto watch = platform::TerminationWatch::install(
      [&end_requested](platform::TerminationSignal signal) {
        config::log_info(kTarget, "{} signal received; shutting down", platform::termination_signal_name(signal));
        end_requested.store(true);
      },
      watch_error);
  if (!watch) config::log_warn(kTarget, "termination signals are not watched: {}", watch_error.message);

  auto acquired = service::acquire_service(make_controller);
  if (!acquired) {
    config::log_error(kTarget, "failed to acquire Drovara service: {}", acquired.error().message);
    config::flush_logs();
    print_error(acquired.error().message);
    return 1;
  }

  util::Status ended;
  try {
    ended = plugin::run_session(std::move(*parsed), std::move(*acquired), &end_requested);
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
