#pragma once
// Requests from outside to end the program: Ctrl+C in its console, a polite kill, its terminal
// or console going away. A TerminationWatch turns each one into a call on a thread of its own,
// so the program can run its ordinary clean shutdown (let go of the game's controls, close the
// service) instead of dying where it stands.
//
// POSIX: SIGINT, SIGTERM and SIGHUP. Windows: the console control handler, Ctrl+C and Ctrl+Break
// as an interrupt and the console window closing as a hang-up; log-off and system shutdown are
// left to the system.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/os_error.hpp"

namespace drovara::platform {

enum class TerminationSignal { interrupt, terminate, hangup };

// "interrupt", "terminate", "hangup".
std::string_view termination_signal_name(TerminationSignal signal);

// Sends the signal to this process itself, as the user or the system would (tests, tools).
// False when it cannot be sent.
bool raise_termination_signal(TerminationSignal signal);

class TerminationWatch {
 public:
  // Runs on the watch's thread "drovara-signals", never inside a signal handler, so it may lock,
  // log and wake an event loop. It must not destroy the watch.
  using Handler = std::function<void(TerminationSignal)>;

  // Takes over the three signals until the watch is destroyed. One watch at a time per process:
  // a second one fails while the first exists. Null and `error` on failure.
  static std::unique_ptr<TerminationWatch> install(Handler on_signal, OsError& error);

  // Puts the signals' previous handling back, then ends and joins the thread; a handler call
  // under way finishes first.
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  struct State;

 private:
  explicit TerminationWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace drovara::platform
