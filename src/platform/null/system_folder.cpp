/*
 * Reports no system programs folder, so callers must handle an empty result.
 */
#include "platform/system_folder.hpp"

namespace drovara::platform {

std::optional<std::filesystem::path> system_programs_dir() { return std::nullopt; }

}  // namespace drovara::platform
