/*
 * Reports that the running program's path is unknown, without asking any system.
 */
#include "platform/program_path.hpp"

namespace drovara::platform {

std::optional<std::filesystem::path> current_executable_path() { return std::nullopt; }

}  // namespace drovara::platform
