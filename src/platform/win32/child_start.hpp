#pragma once
// Starting a child program with CreateProcessW: the command line quoted so the child's
// CommandLineToArgvW (or C runtime) gets back exactly the arguments given, no shell, and only the
// three standard handles inherited. Windows implementation detail of the platform layer.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/process_spawn.hpp"

namespace drovara::platform::win32 {

// One argument as the C runtime's parser reads it back: quoted when it is empty or holds blanks
// or quotes; backslashes doubled only where a quote follows them.
std::wstring quote_argument(const std::wstring& arg);

// The program (always quoted: argv[0] is parsed without backslash escapes, and a path holds no
// quote) followed by the quoted arguments.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts the program (in a console process group of its own when the options ask for one). The
// process and thread handles on success; the error, its text naming the program, otherwise.
std::optional<PROCESS_INFORMATION> start_child(const std::filesystem::path& program,
                                               const std::vector<std::string>& args, const SpawnOptions& options,
                                               OsError& error);

}  // namespace drovara::platform::win32
