/*
 * Takes a snapshot of a process's working set in bytes and its CPU time in seconds, or nothing if
 * it cannot be opened or queried.
 */
#include "platform/process_usage.hpp"

#include <windows.h>

#include <psapi.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::optional<ProcessUsage> process_usage(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  FILETIME created, exited, kernel, user;
  if (!K32GetProcessMemoryInfo(process.get(), &memory, sizeof memory) ||
      !GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  // FILETIME counts 100 ns steps.
  const auto seconds = [](const FILETIME& f) {
    // Joins the two halves before scaling: high 1 and low 0 make 4294967296 steps, about 429.5 s.
    return static_cast<double>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7;
  };
  // Both times add up over the process's threads, so the sum can grow faster than the clock.
  return ProcessUsage{static_cast<std::uint64_t>(memory.WorkingSetSize), seconds(kernel) + seconds(user)};
}

}  // namespace drovara::platform
