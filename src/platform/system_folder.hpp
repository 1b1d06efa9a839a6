#pragma once
// The folder of the operating system's own programs, where a program started by full path
// cannot be one planted in a folder of PATH or the working folder.

#include <filesystem>
#include <optional>

namespace drovara::platform {

// Windows: the System32 folder as the system names it (GetSystemDirectoryW, not %SystemRoot%,
// which any parent may set). Nothing elsewhere.
std::optional<std::filesystem::path> system_programs_dir();

}  // namespace drovara::platform
