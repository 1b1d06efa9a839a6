#pragma once

#include <string_view>
// The request to end a mode: Ctrl+C, a kill, the terminal closing (through the termination
// watch) or the mode's own reason (the window closed). The mode polls requested() or is woken
// by the wake-up it gave, and then runs its one clean shutdown on its own thread.

#include <atomic>
#include <functional>
#include <memory>

#include "platform/termination_signals.hpp"

namespace drovara::app {

// The logger name of the program's own lines.
inline constexpr std::string_view kProgramLogTarget = "ets_ats_drovara";

class ShutdownRequest {
 public:
  // `wake` runs on the watch's thread after a signal set the request (for example to wake an
  // event loop); it must be safe to call from any thread. Without a watch (it could not be
  // installed: logged) only request() ends the mode.
  explicit ShutdownRequest(std::function<void()> wake = {});
  ~ShutdownRequest();
  ShutdownRequest(const ShutdownRequest&) = delete;
  ShutdownRequest& operator=(const ShutdownRequest&) = delete;

  bool requested() const { return requested_.load(); }
  void request() { requested_.store(true); }

  // Ends the watch now: signals get their previous handling back (a second Ctrl+C during a
  // hanging shutdown is then the system's to handle). Idempotent.
  void stop_watching();

 private:
  void on_signal(platform::TerminationSignal signal);

  std::atomic<bool> requested_{false};
  std::function<void()> wake_;
  std::unique_ptr<platform::TerminationWatch> watch_;  // last: goes first, before what it calls
};

}  // namespace drovara::app
