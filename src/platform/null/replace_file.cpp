/*
 * Refuses every move and leaves both files untouched; an engaged result means failure, with text
 * such as "move a.tmp: unsupported".
 */
#include "platform/replace_file.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::optional<OsError> replace_file(const std::filesystem::path& from, const std::filesystem::path&) {
  return null::unsupported("move " + from.string());
}

}  // namespace drovara::platform
