#pragma once
// Processes: this process's id and whether another one is still running.

#include <cstdint>

namespace drovara::platform {

std::uint32_t current_process_id();

// True while the process with this id runs. A process we may not inspect (permission denied)
// counts as running; an id of 0 or one the system cannot hold never does, and neither does a
// process that has exited but not yet been reaped.
bool process_alive(std::uint32_t pid);

}  // namespace drovara::platform
