#pragma once
// Moving a file onto another in one step, so readers see either the old or the new file and
// never a partial one.

#include <filesystem>
#include <optional>

#include "platform/os_error.hpp"

namespace drovara::platform {

// Moves `from` onto `to`, replacing a file already there. On Linux a process that holds the old
// file open keeps its copy; on Windows an open file makes the move fail. Nothing on success,
// the system's error otherwise.
std::optional<OsError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace drovara::platform
