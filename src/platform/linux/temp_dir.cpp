/*
 * Creates a new, uniquely named folder under the system's temporary directory and returns its
 * path.
 */
#include "platform/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace drovara::platform {

std::optional<std::filesystem::path> create_exclusive_temp_dir(std::string_view prefix, OsError& error) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    error = OsError{ec.value(), ec.message()};
    return std::nullopt;
  }
  // mkdtemp requires the name to end in six X characters and overwrites them in place, hence the
  // writable, terminated copy.
  std::string name = (base / std::string(prefix)).string() + "XXXXXX";
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  // mkdtemp picks the suffix, creates with mode 0700 and fails rather than reuse a name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Saved at once, before another call can change errno.
    const int code = errno;
    error = OsError{code, os_error_text(code)};
    return std::nullopt;
  }
  return std::filesystem::path(pattern.data());
}

}  // namespace drovara::platform
