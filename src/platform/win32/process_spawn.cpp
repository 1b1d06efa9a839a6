/*
 * Runs a program to its end and reports its exit code, and finds a program by bare name in the
 * folders of PATH. A nonzero exit code is an ordinary result; run_process returns nothing only
 * when starting or waiting fails. It waits without a time limit, so a child that hangs blocks the
 * caller.
 */
#include "platform/process_spawn.hpp"

#include <windows.h>

#include "platform/env.hpp"
#include "platform/win32/child_start.hpp"
#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::optional<ProcessExit> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       OsError& error, const SpawnOptions& options) {
  auto info = win32::start_child(program, args, options, error);
  if (!info) return std::nullopt;
  win32::UniqueHandle process(info->hProcess);
  CloseHandle(info->hThread);
  DWORD code = 0;
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code)) {
    error = last_os_error("WaitForSingleObject");
    return std::nullopt;
  }
  return ProcessExit{false, code};
}

namespace {

bool is_plain_file(const std::filesystem::path& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  // Separators and colons are refused because joining such a name to a folder could lead out of
  // it, as "..\tool" or "C:tool" would.
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  const auto path = env_var("PATH");
  if (!path) return std::nullopt;
  // Only programs CreateProcessW starts itself: a .bat or .cmd would run through the shell.
  std::vector<std::string> names;
  const std::filesystem::path given{std::string(name)};
  const std::string ext = given.extension().string();
  // "tool" is looked up as "tool.exe", and "tool.bat" as "tool.bat.exe", so a batch file is not
  // matched.
  if (ext == ".exe" || ext == ".EXE" || ext == ".com" || ext == ".COM") names.emplace_back(name);
  else names.push_back(std::string(name) + ".exe");
  std::string_view rest = *path;
  while (true) {
    const auto semicolon = rest.find(';');
    const std::filesystem::path dir(std::string(rest.substr(0, semicolon)));
    // Relative and empty entries are skipped, or the result would depend on the current directory:
    // "C:\a;;D:\b" searches C:\a, then D:\b.
    if (dir.is_absolute()) {
      for (const auto& n : names) {
        auto candidate = dir / n;
        if (is_plain_file(candidate)) return candidate;
      }
    }
    // Checked after the search, since the last entry has no semicolon behind it.
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

}  // namespace drovara::platform
