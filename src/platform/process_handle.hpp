#pragma once
// A process that this program did not start, opened by its id and held through a handle that
// keeps naming that very process (Linux: a pidfd; Windows: a process handle, which keeps the id
// from being handed to another process). What is read and signalled through it cannot belong to
// a process that took over a recycled id meanwhile.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"

namespace drovara::platform {

// What a process runs: its executable file and its command line, program name first.
struct ProcessIdentity {
  std::optional<std::filesystem::path> executable;  // none when the system does not tell us
  std::vector<std::string> command_line;
};

class ProcessHandle {
 public:
  // Null and `error` when no process has this id (0 never names one) or it may not be opened.
  static std::unique_ptr<ProcessHandle> open(std::uint32_t pid, OsError& error);

  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  std::uint32_t pid() const { return pid_; }
  // True while the process runs; one that has ended but was not yet reaped does not.
  bool running() const;
  // Read for this process only: none once it has ended or when its command line cannot be read.
  std::optional<ProcessIdentity> identity() const;
  // Ends the process with what it started. Linux: its process group when it leads one, else the
  // process alone; SIGTERM, or SIGKILL with `force`. Windows: forced either way: without `force`
  // the system's taskkill over the tree by the id this handle holds first, then TerminateProcess
  // (exit code 1).
  // False when it has already ended or nothing could be sent.
  bool terminate_tree(bool force);
  // Waits at most `timeout` for the process to end; true once it has.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  ProcessHandle(std::uint32_t pid, NativeHandle handle) : pid_(pid), handle_(handle) {}
  std::uint32_t pid_ = 0;
  NativeHandle handle_ = kNoNativeHandle;
};

}  // namespace drovara::platform
