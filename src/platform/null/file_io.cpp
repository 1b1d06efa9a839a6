/*
 * Refuses to read or write whole files, with an error naming the path.
 */
#include "platform/file_io.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::optional<OsError> read_whole_file(const std::filesystem::path& path, std::string& out) {
  // Emptied even though the read fails, so earlier contents cannot pass for the file's.
  out.clear();
  return null::unsupported("read " + path.string());
}

std::optional<OsError> write_whole_file(const std::filesystem::path& path, std::string_view, bool) {
  return null::unsupported("write " + path.string());
}

std::string os_error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace drovara::platform
