/*
 * Asks Windows for its system directory.
 */
#include "platform/system_folder.hpp"

#include <windows.h>

namespace drovara::platform {

std::optional<std::filesystem::path> system_programs_dir() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  // Above MAX_PATH, n is the size needed and the buffer holds no path.
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  return std::filesystem::path(std::wstring(buffer, n));
}

}  // namespace drovara::platform
