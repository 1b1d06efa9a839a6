#pragma once
// Finding the program's own copy of the game plug-in and installing it into a game folder with
// verification: a backup of the file being replaced, a staged copy checked before it replaces
// the installed file in one move, and an outcome line for the user.
//
// Only the plug-in this program was built with is installed: its SHA-256 is compiled in
// (built_plugin_sha256) and a source with another digest is refused.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/built_plugin.hpp"

namespace drovara::app::installer {

struct InstallOutcome {
  std::string state;  // "ok" or "deferred"
  std::string message;
  std::filesystem::path target;  // plugin_dll_path of the game folder exactly as given
};

// `<game folder>/bin/<platform>/plugins/<plug-in file>`; pure path joining.
std::filesystem::path plugin_dll_path(const std::filesystem::path& game_dir);

// Where to look for the program's own copy of the plug-in.
struct SourceSearch {
  std::optional<std::filesystem::path> exe_dir;  // folder of the running program, if known
  // Developer builds also walk up from the program's folder for a `dist` folder and try the
  // plug-in file the build produced; a shipped program only looks beside itself.
  bool developer = false;
  std::optional<std::filesystem::path> built_plugin;  // the build's own plug-in output
};

// The search of the running program (its own folder; developer search in developer builds).
SourceSearch default_source_search();

// The first existing regular file of: $TARVOSSA_DLL, <exe>/<file>, <exe>/plugins/<file>,
// <exe>/dist/<file>, and in developer searches <dir>/dist/<file> for the exe folder and up to
// four parents, then the build's plug-in output.
std::optional<std::filesystem::path> locate_plugin_source(const SourceSearch& search);
std::optional<std::filesystem::path> locate_plugin_source();

// Installs `source_dll` into `game_dir`, refusing a source whose digest is not
// `expected_sha256` (empty: no digest known, so every source is refused). Never throws.
InstallOutcome install_plugin_dll(const std::filesystem::path& game_dir, const std::filesystem::path& source_dll,
                                  std::string_view expected_sha256);
InstallOutcome install_plugin_dll(const std::filesystem::path& game_dir, const std::filesystem::path& source_dll);

// Why a game folder cannot be installed into: empty, or relative (which would resolve against
// the working folder); none when it is a full path.
std::optional<std::string> game_folder_refusal(const std::filesystem::path& game_dir);
// The folder the user typed, surrounding white space dropped.
std::filesystem::path typed_game_folder(std::string_view typed_folder);

// "Install to folder" with a folder the user typed: surrounding white space is dropped, and an
// empty or relative folder is refused rather than resolved against the working folder.
InstallOutcome install_to_folder(std::string_view typed_folder, const std::filesystem::path& source_dll,
                                 std::string_view expected_sha256);
InstallOutcome install_to_folder(std::string_view typed_folder, const std::filesystem::path& source_dll);

// The line that tells the user which plug-in copy will be installed, with its digest and
// whether it is the one this program was built with.
std::string plugin_source_line(const std::optional<std::filesystem::path>& source, std::string_view expected_sha256);
std::string plugin_source_line(const std::optional<std::filesystem::path>& source);

}  // namespace drovara::app::installer
