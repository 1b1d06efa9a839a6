#include "platform/replace_file.hpp"

#include <cstdio>

#include "platform/durable_file.hpp"

namespace drovara::platform {

std::optional<OsError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    OsError e = last_os_error();
    return e;
  }
  // The rename lives in the folder's entries: without this a power cut can bring the old file back.
  flush_parent_folder(to);
  return std::nullopt;
}

}  // namespace drovara::platform
