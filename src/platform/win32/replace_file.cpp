#include "platform/replace_file.hpp"

#include <windows.h>

namespace drovara::platform {

std::optional<OsError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const int code = static_cast<int>(GetLastError());
    return OsError{code, os_error_text(code)};
  }
  return std::nullopt;
}

}  // namespace drovara::platform
