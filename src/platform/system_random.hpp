#pragma once
// The system's random source, read directly where a failure must reach the caller as a value
// (the identity a server makes at each start) instead of ending the process.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/os_error.hpp"

namespace drovara::platform {

// Fills `out` with random bytes from the system; the error when the source cannot deliver them.
std::optional<OsError> fill_system_random(std::span<std::uint8_t> out);

}  // namespace drovara::platform
