/*
 * Finds a copy of the plug-in and installs it into a game folder only if its digest matches the
 * expected one. The install checks the folder, then the source, then the file already there, and
 * writes nothing until all of that has passed. The new file is then copied under a staging name,
 * hashed again and moved into place, so a bad copy is caught before it reaches the plug-in path.
 * Failures come back as an outcome with a message for the user, built by the small helpers at the
 * top.
 */
#include "app/plugin_installer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "app/install_layout.hpp"
#include "app/path_checks.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "platform/replace_file.hpp"
#include "platform/utf8_path.hpp"
#include "util/digest.hpp"

namespace drovara::app::installer {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kInstalledMessage = "Game bridge is installed and verified";

std::string display(const fs::path& p) { return p.string(); }

// "<file>.<pid>.<ns since 1970>.tmp": unique per process and moment, so two installs into one
// folder never share a staging file.
fs::path staging_path(const fs::path& plugin_dir) {
  const auto since_epoch = platform::system_clock().wall_now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  return plugin_dir / fmt::format("{}.{}.{}.tmp", kPluginFileName, platform::current_process_id(),
                                  ns < 0 ? 0 : static_cast<unsigned long long>(ns));
}

// One backup per distinct replaced content, named by the start of its digest.
fs::path backup_path(const fs::path& plugin_dir, std::string_view digest) {
  return plugin_dir / fmt::format("{}.{}.bak", kPluginFileName, digest.substr(0, 16));
}

InstallOutcome installed(fs::path target) { return {"ok", std::string(kInstalledMessage), std::move(target)}; }

// A failure the user can work around by copying the file by hand once the game is closed.
InstallOutcome deferred(const fs::path& source_dll, fs::path target, std::string_view why) {
  std::string message = fmt::format("Close the game and retry. If access is denied, copy {} to {} manually. ({})",
                                    display(source_dll), display(target), why);
  return {"deferred", std::move(message), std::move(target)};
}

// A refusal: copying by hand would not help (wrong plug-in, unusable folder), so no such advice.
InstallOutcome refused(fs::path target, std::string message) {
  // The state is the same as in deferred(), so only the message tells a refusal from a failure
  // worth retrying.
  return {"deferred", std::move(message), std::move(target)};
}

// Copies the source into the plug-in folder under a staging name, checks the copy and moves it
// onto the plug-in path. Returns the failure's text, or nothing when the move is done.
std::optional<std::string> stage_and_replace(const fs::path& source, const fs::path& staging,
                                             const fs::path& plugin_path, const std::string& source_digest) {
  std::error_code ec;
  // With copy_options::none an existing file at the staging path is an error and is not
  // overwritten.
  fs::copy_file(source, staging, fs::copy_options::none, ec);
  if (ec) return "Failed staging DLL: " + platform::os_error_text(ec);
  // The copy is hashed from disk and compared with the digest taken earlier, so a damaged copy, or
  // a source that changed in between, stops here with the installed file untouched.
  auto staged_digest = util::sha256_file_hex(staging);
  if (!staged_digest) return "Failed verifying staged DLL: " + staged_digest.error().message;
  if (*staged_digest != source_digest) return std::string("Bridge DLL verification failed before installation");
  if (auto err = platform::replace_file(staging, plugin_path)) return "Failed replacing plugin DLL: " + err->message;
  return std::nullopt;
}

}  // namespace

fs::path plugin_dll_path(const fs::path& game_dir) {
  return game_bin_dir(game_dir) / "plugins" / kPluginFileName;
}

SourceSearch default_source_search() {
  SourceSearch search;
  if (auto exe = platform::current_executable_path()) search.exe_dir = exe->parent_path();
#ifdef DROVARA_DEVELOPER_BUILD
  search.developer = true;
  if (!built_plugin_output().empty()) search.built_plugin = fs::path(built_plugin_output());
#endif
  return search;
}

std::optional<fs::path> locate_plugin_source(const SourceSearch& search) {
  // A variable that is unset, empty or names no regular file does not fail the search; it falls
  // through to the folders below.
  if (auto env = platform::env_var("TARVOSSA_DLL"); env && !env->empty() && is_regular_file_at(platform::utf8_path(*env)))
    return platform::utf8_path(*env);
  // Without a program folder the search ends here, even when a built plug-in is set.
  if (!search.exe_dir) return std::nullopt;
  const fs::path& exe_dir = *search.exe_dir;
  for (const fs::path& candidate : {exe_dir / kPluginFileName, exe_dir / "plugins" / kPluginFileName,
                                    exe_dir / "dist" / kPluginFileName})
    if (is_regular_file_at(candidate)) return candidate;
  if (!search.developer) return std::nullopt;
  // A build tree keeps the plug-in in a `dist` folder a few levels above the program.
  fs::path folder = exe_dir;
  // Five rounds cover the program's folder and four parents: from /a/b/c/d/e/f they look in f, e,
  // d, c and b. The check below stops earlier at the file system root.
  for (int i = 0; i < 5; ++i) {
    if (fs::path candidate = folder / "dist" / kPluginFileName; is_regular_file_at(candidate)) return candidate;
    if (!folder.has_relative_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  if (search.built_plugin && is_regular_file_at(*search.built_plugin)) return *search.built_plugin;
  return std::nullopt;
}

std::optional<fs::path> locate_plugin_source() { return locate_plugin_source(default_source_search()); }

InstallOutcome install_plugin_dll(const fs::path& game_dir, const fs::path& source_dll,
                                  std::string_view expected_sha256) {
  // Built from the folder as given, for messages and the outcome; the file work below uses
  // plugin_path, which comes from the resolved folder.
  fs::path target = plugin_dll_path(game_dir);
  // Must come before the folder is resolved, since canonical() would turn a relative path into an
  // absolute one based on the working folder.
  if (auto refusal = game_folder_refusal(game_dir)) return refused(std::move(target), std::move(*refusal));

  const fs::path game = resolved_or_given(game_dir);
  const fs::path source = resolved_or_given(source_dll);
  std::error_code ec;
  if (!is_directory_at(game_bin_dir(game)))
    return deferred(source_dll, std::move(target),
                    fmt::format("Choose the game installation folder containing {}", kGameBinDirText));
  if (!is_regular_file_at(source))
    return deferred(source_dll, std::move(target), fmt::format("Bundled bridge DLL is missing: {}", display(source)));

  const fs::path plugin_path = plugin_dll_path(game);
  auto source_digest = util::sha256_file_hex(source);
  if (!source_digest) return deferred(source_dll, std::move(target), "Failed reading DLL: " + source_digest.error().message);
  // Both digest refusals come before the look at the installed file, so an unexpected source is
  // refused even if the same content is already in place.
  if (expected_sha256.empty())
    return refused(std::move(target),
                   fmt::format("Refusing to install {}: this program was built without the game bridge plug-in, "
                               "so no copy can be verified",
                               display(source_dll)));
  // A plain text comparison, so the expected digest must use the same letter case as
  // sha256_file_hex() produces.
  if (*source_digest != expected_sha256)
    return refused(std::move(target),
                   fmt::format("Refusing to install {}: its SHA-256 {} is not that of the plug-in this program was "
                               "built with ({})",
                               display(source_dll), *source_digest, expected_sha256));

  // Stays empty when no plug-in is installed or the existing one cannot be read. The install then
  // goes on, without a backup.
  std::optional<std::string> installed_digest;
  if (is_regular_file_at(plugin_path)) {
    if (auto d = util::sha256_file_hex(plugin_path)) installed_digest = std::move(*d);
  }
  // Matching content needs no write, so repeating an install succeeds without a new backup or
  // staging file.
  if (installed_digest == *source_digest) return installed(std::move(target));

  const fs::path plugin_dir = plugin_path.parent_path();
  fs::create_directories(plugin_dir, ec);
  if (ec) return deferred(source_dll, std::move(target), "Cannot create plugins folder: " + platform::os_error_text(ec));

  if (installed_digest) {
    // A lost backup is not worth refusing the install for; the copy is best effort.
    const fs::path backup = backup_path(plugin_dir, *installed_digest);
    // A name already taken, even by a dangling link, is left alone. The error code is deliberately
    // not examined.
    if (!anything_at(backup)) fs::copy_file(plugin_path, backup, fs::copy_options::none, ec);
  }

  const fs::path staging = staging_path(plugin_dir);
  const std::optional<std::string> failure = stage_and_replace(source, staging, plugin_path, *source_digest);
  // Clears what a failed attempt left behind. Whether the removal works does not affect the
  // outcome, which depends on failure alone.
  if (anything_at(staging)) fs::remove(staging, ec);
  if (failure) return deferred(source_dll, std::move(target), *failure);
  return installed(std::move(target));
}

InstallOutcome install_plugin_dll(const fs::path& game_dir, const fs::path& source_dll) {
  return install_plugin_dll(game_dir, source_dll, built_plugin_sha256());
}

std::optional<std::string> game_folder_refusal(const fs::path& game_dir) {
  // A relative folder would be resolved against whatever the working folder happens to be.
  if (game_dir.empty()) return std::string("Enter the game installation folder");
  if (!game_dir.is_absolute())
    return fmt::format("Enter the full path of the game installation folder; {} is relative", display(game_dir));
  return std::nullopt;
}

fs::path typed_game_folder(std::string_view typed_folder) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = typed_folder.find_first_not_of(kSpace);
  // For "  /games/ats \n" the first kept character is at 2 and the last at 11, so 11 - 2 + 1 = 10
  // characters remain. Spaces inside the path are kept. Input of white space alone gives an empty
  // path, which game_folder_refusal() turns down.
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view{}
                                      : typed_folder.substr(first, typed_folder.find_last_not_of(kSpace) - first + 1);
  return platform::utf8_path(trimmed);
}

InstallOutcome install_to_folder(std::string_view typed_folder, const fs::path& source_dll,
                                 std::string_view expected_sha256) {
  return install_plugin_dll(typed_game_folder(typed_folder), source_dll, expected_sha256);
}

InstallOutcome install_to_folder(std::string_view typed_folder, const fs::path& source_dll) {
  return install_to_folder(typed_folder, source_dll, built_plugin_sha256());
}

std::string plugin_source_line(const std::optional<fs::path>& source, std::string_view expected_sha256) {
  if (!source)
    return fmt::format("No bundled {} found next to executable or dist/ (set TARVOSSA_DLL if needed).",
                       kPluginFileName);
  // This digest serves the message only; install_plugin_dll() hashes the source again, so a file
  // swapped after this line was shown is still checked.
  auto digest = util::sha256_file_hex(*source);
  if (!digest) return fmt::format("Bundled DLL: {} (unreadable: {})", display(*source), digest.error().message);
  if (expected_sha256.empty())
    return fmt::format("Bundled DLL: {} (SHA-256 {}; this build has no plug-in digest to check it against)",
                       display(*source), *digest);
  if (*digest != expected_sha256)
    return fmt::format("Bundled DLL: {} (SHA-256 {}; not the plug-in this program was built with, {})",
                       display(*source), *digest, expected_sha256);
  return fmt::format("Bundled DLL: {} (SHA-256 {})", display(*source), *digest);
}

std::string plugin_source_line(const std::optional<fs::path>& source) {
  return plugin_source_line(source, built_plugin_sha256());
}

}  // namespace drovara::app::installer
