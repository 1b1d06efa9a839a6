#pragma once
// Starting another program and waiting for it: an absolute program path and an argument vector
// (never a shell command line), the environment and working folder of this process, and its
// standard streams unless a stream is sent to a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"

namespace drovara::platform {

// How a child ended: its exit code, or (POSIX) the signal that ended it.
struct ProcessExit {
  bool signalled = false;
  // The exit code when not signalled (Windows: the full 32-bit code), else the signal number.
  std::uint32_t code = 0;

  bool success() const { return !signalled && code == 0; }
};

// "exit code: 3"; a code with its highest bit set (Windows exception codes) in hexadecimal,
// "exit code: 0xc0000005"; a signal as "signal: 9".
std::string exit_status_text(const ProcessExit& exit);

struct SpawnOptions {
  // Files that replace the inherited standard output or error (created or truncated).
  std::optional<std::filesystem::path> stdout_file;
  std::optional<std::filesystem::path> stderr_file;
  // A file read as the child's standard input instead of the inherited one.
  std::optional<std::filesystem::path> stdin_file;
  // Starts the child in a process group of its own (Windows: a new console process group), so a
  // Ctrl+C typed in the terminal reaches only this process, which then stops the child itself.
  bool own_process_group = false;
  // Standard input, output and error on the null device unless a file above names one: a helper
  // that runs on after us must not write into our console or hold our pipes open.
  bool null_streams = false;
  // Windows: a console program gets no console window (CREATE_NO_WINDOW). Nothing elsewhere.
  bool no_window = false;
};

// Starts `program` (an absolute path; it is not looked up) with `args` as its arguments after
// the program name, and waits for it to end. A program that cannot be started gives the
// system's error text in `error` and no exit.
std::optional<ProcessExit> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       OsError& error, const SpawnOptions& options = {});

// The first executable regular file named `name` in a folder of PATH. Only absolute folders are
// searched: an empty or relative entry would make the working folder (or a folder below it)
// decide which program runs.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

}  // namespace drovara::platform
