/*
 * Declines each socket request without touching a descriptor.
 */
#include "platform/socket_handle.hpp"

namespace drovara::platform {

bool set_socket_not_inherited(std::intptr_t) { return false; }

bool wait_readable(std::span<const std::intptr_t>, std::span<std::uint8_t> ready, std::chrono::milliseconds) {
  // Clears the caller's flags so that no stale one reads as ready; the timeout is not waited out.
  for (auto& r : ready) r = 0;
  return false;
}

std::optional<std::uint64_t> raise_descriptor_limit() { return std::nullopt; }

}  // namespace drovara::platform
