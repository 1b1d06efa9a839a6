#pragma once
// The file of the running program.

#include <filesystem>
#include <optional>

namespace drovara::platform {

// Absolute path of the running program's own executable file, or nothing when the system
// cannot tell.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace drovara::platform
