#pragma once
// Processes: this process's id, whether another one is still running, and starting a child
// program (used by tools and by tests that need a second process).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/process_spawn.hpp"
#include "platform/termination_signals.hpp"

namespace drovara::platform {

std::uint32_t current_process_id();

// True while the process with this id runs. A process we may not inspect (permission denied)
// counts as running; an id of 0 or one the system cannot hold never does, and neither does a
// process that has exited but not yet been reaped.
bool process_alive(std::uint32_t pid);

// A started child program. It inherits this process's environment and standard streams, and
// nothing else: every descriptor this code opens is close-on-exec.
class ChildProcess {
 public:
  // Starts `program` with `args` (not including the program name). Null and `error` on failure.
  static std::unique_ptr<ChildProcess> spawn(const std::filesystem::path& program,
                                             const std::vector<std::string>& args, OsError& error);
  // The same with standard output or error sent to files.
  static std::unique_ptr<ChildProcess> spawn(const std::filesystem::path& program,
                                             const std::vector<std::string>& args, const SpawnOptions& options,
                                             OsError& error);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped, so none is left behind.
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }
  // Waits for the child to end: its exit code, or 128 + the signal that ended it. Repeated calls
  // return the same value.
  int wait();
  // The value of wait() once the child has ended, without blocking; none while it runs.
  std::optional<int> try_wait();
  // How the child ended, once wait() or its kin has seen it end: the exit code, or (POSIX) the
  // signal that ended it, told apart as run_process tells them.
  ProcessExit exit_status() const {
    if (signalled_) return ProcessExit{true, static_cast<std::uint32_t>(status_ - 128)};
    return ProcessExit{false, static_cast<std::uint32_t>(status_)};
  }
  // Asks the child to end the way a user or the system would (Ctrl+C, a kill, the terminal
  // closing). False when the child has already been reaped or the request cannot be sent.
  bool request_termination(TerminationSignal signal);
  // Freezes the child where it stands, as a debugger or an overloaded machine would, and lets
  // it run on again (tests of a controller that stops answering). False when the child has
  // already been reaped or the request cannot be sent.
  bool suspend();
  bool resume();
  // Waits at most `timeout` for the child to end: the value of wait() once it has, none while it
  // still runs.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Ends the child with what it started. Linux: its process group when it leads one (started
  // with own_process_group), else the child alone; SIGTERM, or SIGKILL with `force`. Windows:
  // forced either way: without `force` the system's taskkill over the tree first, then
  // TerminateProcess (exit code 1).
  // False when the child has already been reaped or nothing could be sent.
  bool terminate_tree(bool force);
  // Lets the child outlive this object: the destructor only lets go of it, without killing it.
  void detach() { detached_ = true; }

 private:
  ChildProcess() = default;
  std::uint32_t pid_ = 0;
  [[maybe_unused]] NativeHandle handle_ = kNoNativeHandle;  // Windows: the process handle, kept until destruction
  [[maybe_unused]] bool own_group_ = false;  // Windows: it leads a console process group of its own
  bool reaped_ = false;
  bool detached_ = false;
  int status_ = 0;
  bool signalled_ = false;  // POSIX: status_ is 128 + the signal that ended it
};

}  // namespace drovara::platform
