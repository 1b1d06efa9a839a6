#pragma once
// How much of the machine a running process uses, as a task manager shows it: its resident
// memory and the processor time it has had. Soak runs watch a program with it over a long drive.

#include <cstdint>
#include <optional>

namespace drovara::platform {

struct ProcessUsage {
  std::uint64_t resident_bytes = 0;  // Windows: the working set
  double cpu_seconds = 0;            // user and system time together
};

// None when the process is gone or may not be inspected.
std::optional<ProcessUsage> process_usage(std::uint32_t pid);

}  // namespace drovara::platform
