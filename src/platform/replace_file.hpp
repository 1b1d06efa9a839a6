#pragma once
// Moving a file onto another in one step, so readers see either the old or the new file and
// never a partial one, and the move itself survives a power cut.

#include <filesystem>
#include <optional>

#include "platform/os_error.hpp"

namespace drovara::platform {

// Moves `from` onto `to`, replacing a file already there, then flushes the folder entry of `to`
// to the disk (Linux: the folder is synced after the rename; Windows: the move is made with
// write-through). On Linux a process that holds the old file open keeps its copy; on Windows an
// open file makes the move fail. Nothing on success, the system's error otherwise. Once the move
// is done a failed flush is not an error: the new file is in place and the old one gone, so the
// caller's next step must not undo it.
std::optional<OsError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace drovara::platform
