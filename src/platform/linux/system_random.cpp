/*
 * Fills a buffer with random bytes from the kernel, retrying when interrupted by a signal.
 */
#include "platform/system_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace drovara::platform {

std::optional<OsError> fill_system_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_error("getrandom");
    }
    // A call may deliver fewer bytes than asked for; the next continues behind them.
    filled += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

}  // namespace drovara::platform
