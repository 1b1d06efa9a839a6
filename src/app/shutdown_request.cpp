/*
 * Turns a termination signal into a flag that a mode can poll, plus an optional wake-up call;
 * ending the watch, by hand or on destruction, stops both.
 */
#include "app/shutdown_request.hpp"

#include <string>

#include "config/logging.hpp"

namespace drovara::app {

namespace {
}

ShutdownRequest::ShutdownRequest(std::function<void()> wake) : wake_(std::move(wake)) {
  platform::OsError error;
  watch_ = platform::TerminationWatch::install([this](platform::TerminationSignal signal) { on_signal(signal); }, error);
  if (!watch_) config::log_warn(kProgramLogTarget, "termination signals are not watched: {}", error.message);
}

ShutdownRequest::~ShutdownRequest() { stop_watching(); }

void ShutdownRequest::stop_watching() { watch_.reset(); }

void ShutdownRequest::on_signal(platform::TerminationSignal signal) {
  config::log_info(kProgramLogTarget, "{} signal received; shutting down", platform::termination_signal_name(signal));
  // Set before the wake-up, so a loop woken by it already finds requested() true.
  request();
  if (wake_) wake_();
}

}  // namespace drovara::app
