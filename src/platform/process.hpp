#pragma once
// Processes: this process's id and whether another one is still running.

#include <cstdint>

namespace drovara::platform {

std::uint32_t current_process_id();

}  // namespace drovara::platform
