/*
 * Asks Windows for the running program's path, doubling the buffer from MAX_PATH until the path
 * fits.
 */
#include "platform/program_path.hpp"

#include <windows.h>

#include <vector>

namespace drovara::platform {

std::optional<std::filesystem::path> current_executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A path that was cut off returns the whole buffer size, so only a smaller n is complete.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace drovara::platform
