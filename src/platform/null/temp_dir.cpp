/*
 * Creates no folder: `error` is filled and the empty result leaves nothing to remove.
 */
#include "platform/temp_dir.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::optional<std::filesystem::path> create_exclusive_temp_dir(std::string_view, OsError& error) {
  error = null::unsupported("temporary folder");
  return std::nullopt;
}

}  // namespace drovara::platform
