#pragma once
// Read-only access to another process's memory, as a debugger reads it: open by process id, copy
// bytes from its address space, find the base address of its main module. Codes are the system's
// own (a Windows error code; on Linux the errno).

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/native_handle.hpp"

namespace drovara::platform {

// The outcome of one copy: how many bytes arrived and, when the system reported a failure, its
// code. A copy of fewer bytes without a failure is a partial copy the caller decides about.
struct MemoryCopy {
  std::uint64_t copied = 0;
  bool failed = false;
  std::uint32_t code = 0;
};

// One range of a multi-range copy: the bytes at `address` go into `into`.
struct MemoryRange {
  std::uint64_t address = 0;
  std::span<std::uint8_t> into;
};

// The base address of a module, or (base 0) the code of the failure.
struct ModuleBaseAnswer {
  std::uint64_t base = 0;
  std::uint32_t code = 0;
};

class ProcessMemoryReader {
 public:
  // Opens the process for reading only (Windows: query-limited-information and memory-read
  // rights, not inheritable; Linux: a pidfd and the process's maps file). Null and `code` on
  // failure, a process that has ended included. The controller opens the game every cycle, so on
  // Linux the files of the process opened last are kept and shared by the next open of the same
  // process while it still runs: opening them anew cost more than all of a cycle's reads.
  static std::unique_ptr<ProcessMemoryReader> open(std::uint32_t pid, std::uint32_t& code);

  ProcessMemoryReader(const ProcessMemoryReader&) = delete;
  ProcessMemoryReader& operator=(const ProcessMemoryReader&) = delete;
  ~ProcessMemoryReader();

  std::uint32_t pid() const { return pid_; }

  // Copies into.size() bytes from `address`: one system call, no liveness check of its own. A
  // process that has ended fails it (Linux: ESRCH).
  MemoryCopy read(std::uint64_t address, std::span<std::uint8_t> into) const;

  // Copies several ranges at once; out[i] is what read() of ranges[i] would have answered
  // (out.size() == ranges.size()). Linux: one process_vm_readv for up to 128 ranges while every
  // range arrives whole; a range that does not is copied again alone, so that its answer is
  // read()'s own. Windows: one ReadProcessMemory per range.
  void read_ranges(std::span<const MemoryRange> ranges, std::span<MemoryCopy> out) const;

  // The base address of the process's main module, looked up anew on every call. Windows: the
  // first module of the process (module_names unused). Linux: the lowest mapping of a file whose
  // name is one of `module_names` (a Windows game under Wine maps its .exe that way too), read
  // only up to that mapping from the maps file opened with the process, which only ever shows the
  // address space the process had then: once it has ended (or replaced its program) the file
  // reads empty, so a successor under a reused process id never answers (base 0, ESRCH). Every
  // read sequence starts with this lookup, which is what keeps a successor's memory out of its
  // reads.
  ModuleBaseAnswer main_module_base(std::span<const std::string_view> module_names) const;

  // Whether the opened process still runs (Linux: its pidfd is not yet readable).
  bool still_running() const;

  struct Files;  // Linux: the pidfd and the maps file, shared by the readers of one process

 private:
  ProcessMemoryReader() = default;
  std::uint32_t pid_ = 0;
  NativeHandle handle_ = kNoNativeHandle;  // Linux: the pidfd (owned by `files_`); Windows: the process handle
  std::shared_ptr<const Files> files_;
};

// Windows' way to the main module's base: first the module enumeration, then up to five module
// snapshots, trying again only while the system answers ERROR_BAD_LENGTH (24), which it gives
// while the process's module list is changing. Kept apart from the system calls so the order of
// attempts is tested on every platform.
struct ModuleSnapshotAttempt {
  bool snapshot_valid = false;  // the snapshot could be taken
  bool first_module = false;    // the first module entry could be read from it
  std::uint64_t base = 0;       // that entry's base address
  std::uint32_t code = 0;       // the last error after the failed step (0 after success)
};

inline constexpr std::uint32_t kErrorBadLength = 24;
inline constexpr int kModuleSnapshotAttempts = 5;

template <class Enumerate, class Snapshot>
ModuleBaseAnswer find_module_base(Enumerate&& enumerate_first_module, Snapshot&& take_snapshot) {
  // The enumeration's own error is not kept: only the snapshots' errors are reported.
  if (const std::uint64_t base = enumerate_first_module(); base != 0) return {base, 0};
  std::uint32_t last = 0;
  for (int attempt = 0; attempt < kModuleSnapshotAttempts; ++attempt) {
    const ModuleSnapshotAttempt a = take_snapshot();
    last = a.code;
    if (a.snapshot_valid && a.first_module && a.base != 0) return {a.base, 0};
    if (a.code != kErrorBadLength) return {0, a.code};
  }
  return {0, last};
}

// Lets any process of the same user read this one's memory (Linux with the Yama security module
// allows it by default only to ancestors). False when the system refused; a system without the
// restriction counts as done.
bool allow_memory_readers();

}  // namespace drovara::platform
