#include "platform/replace_file.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::optional<OsError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The content first, so the move never publishes a file whose data are still in the cache.
  {
    win32::UniqueHandle h(CreateFileW(from.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() || !FlushFileBuffers(h.get())) return last_os_error();
  }
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_os_error();
  }
  return std::nullopt;
}

}  // namespace drovara::platform
