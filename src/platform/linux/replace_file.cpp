#include "platform/replace_file.hpp"

#include <cstdio>

namespace drovara::platform {

std::optional<OsError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    OsError e = last_os_error();
    return e;
  }
  return std::nullopt;
}

}  // namespace drovara::platform
