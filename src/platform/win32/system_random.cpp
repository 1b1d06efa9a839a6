/*
 * Fills the caller's bytes from the system's preferred random generator, piece by piece. An empty
 * span succeeds without a call.
 */
#include "platform/system_random.hpp"

#include <windows.h>
#include <bcrypt.h>

namespace drovara::platform {

std::optional<OsError> fill_system_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::size_t left = out.size() - filled;
    // A piece is at most 256 MiB, to fit a ULONG: 600 MiB goes as 256, 256 and 88.
    const ULONG chunk = left > 0x10000000u ? 0x10000000u : static_cast<ULONG>(left);
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      const int code = static_cast<int>(status);
      return OsError{code, "BCryptGenRandom: status " + std::to_string(static_cast<unsigned long>(status))};
    }
    filled += chunk;
  }
  return std::nullopt;
}

}  // namespace drovara::platform
