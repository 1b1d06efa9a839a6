/*
 * Creates no private file and confirms none as private; both calls set an error naming the path.
 */
#include "platform/private_file.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

PrivateFileCreate create_private_file(const std::filesystem::path& path, std::string_view, OsError& error) {
  error = null::unsupported("create " + path.string());
  return PrivateFileCreate::failed;
}

bool is_private_file(const std::filesystem::path& path, OsError& error) {
  error = null::unsupported("inspect " + path.string());
  // The error is set along with false, which marks this as a failed inspection.
  return false;
}

}  // namespace drovara::platform
