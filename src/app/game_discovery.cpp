/*
 * Builds the list of installed games with a status for each plug-in copy, and publishes it for
 * other threads. Folders named by environment variables enter the map first; Steam libraries then
 * fill in only the games still absent. scan_game_installs rates each find by comparing SHA-256
 * digests, and discover_game_installs puts the result into the shared list before clearing the
 * busy flag. Unreadable sources shorten the list or lower a rating rather than being reported as
 * errors.
 */
#include "app/game_discovery.hpp"

#include <map>
#include <system_error>

#include "app/install_layout.hpp"
#include "app/path_checks.hpp"
#include "app/plugin_installer.hpp"
#include "app/vdf.hpp"
#include "platform/bounded_file.hpp"
#include "platform/env.hpp"
#include "platform/utf8_path.hpp"
#include "util/digest.hpp"
#include "util/utf8.hpp"

namespace drovara::app::installer {
namespace fs = std::filesystem;
namespace {

// Equal as sequences of path components, so "C:\Steam\" and "C:\Steam" or "a//b" and "a/b" meet.
bool same_path(const fs::path& a, const fs::path& b) {
  // Skips empty and "." components, so "a/./b/" is compared as "a", "b". A ".." is compared as it
  // stands, not resolved.
  auto next = [](fs::path::const_iterator it, fs::path::const_iterator end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
    return it;
  };
  auto ia = next(a.begin(), a.end());
  auto ib = next(b.begin(), b.end());
  while (ia != a.end() && ib != b.end()) {
    if (*ia != *ib) return false;
    ia = next(++ia, a.end());
    ib = next(++ib, b.end());
  }
  // Both paths must be used up: "a/b" against "a" leaves "b" over and is unequal.
  return ia == a.end() && ib == b.end();
}

void add_library(std::vector<fs::path>& libraries, const fs::path& folder) {
  if (!is_directory_at(folder)) return;
  for (const auto& known : libraries)
    if (same_path(known, folder)) return;
  // The first spelling of a folder is kept, and the order of adding becomes the order of the game
  // search.
  libraries.push_back(folder);
}

// Steam's list of library folders is a few kilobytes; a larger file, or anything but a plain
// file, is ignored as an unreadable one is, without reading or waiting on it.
constexpr std::size_t kMaxLibraryFileBytes = std::size_t{1} << 20;

std::optional<std::string> read_library_file(const fs::path& p) {
  std::string text;
  // The reader's result tests true on failure.
  if (platform::read_bounded_file(p, kMaxLibraryFileBytes, text)) return std::nullopt;
  return text;
}

using FoundMap = std::map<std::string, fs::path>;  // ordered by game name, as the result is

void add_overrides(FoundMap& found) {
  for (const auto& game : kGames) {
    auto value = platform::env_var(game.override_var);
    if (!value || value->empty()) continue;
    const fs::path folder = resolved_or_given(platform::utf8_path(*value));
    // An override counts only if the game's executable is there; otherwise the Steam libraries can
    // still supply that game.
    if (is_regular_file_at(game_bin_dir(folder) / game.executable)) found[std::string(game.folder_name)] = folder;
  }
}

std::optional<fs::path> registry_steam_root(const platform::RegistryReader* registry) {
  if (registry == nullptr) return std::nullopt;
  for (const auto& source : kSteamRegistrySources) {
    auto text = registry->read_text(source.root, source.key, source.value);
    // A registry value naming a folder that does not exist is passed over, so a later source can
    // still answer.
    if (text && !text->empty() && is_directory_at(platform::utf8_path(*text))) return platform::utf8_path(*text);
  }
  return std::nullopt;
}

std::vector<fs::path> steam_libraries(const ScanSources& sources) {
  std::vector<fs::path> roots;
  if (auto root = registry_steam_root(sources.registry)) add_library(roots, *root);
  for (const auto& extra : sources.extra_steam_roots) add_library(roots, resolved_or_given(extra));
  // Each root is itself a library. Copying leaves roots unchanged while the loop appends to
  // libraries, so the iteration stays valid and only the roots' own library files are read.
  std::vector<fs::path> libraries = roots;
  for (const auto& root : roots) {
    auto text = read_library_file(root / "steamapps" / "libraryfolders.vdf");
    if (!text || !util::is_valid_utf8(*text)) continue;
    for (const auto& path : vdf_library_paths(*text)) add_library(libraries, platform::utf8_path(path));
  }
  return libraries;
}

void add_steam_games(FoundMap& found, const std::vector<fs::path>& libraries) {
  for (const auto& library : libraries) {
    for (const auto& game : kGames) {
      const std::string name(game.folder_name);
      // An override or an earlier library has already supplied this game and wins.
      if (found.count(name) != 0) continue;
      const fs::path folder = library / "steamapps" / "common" / game.folder_name;
      if (is_directory_at(game_bin_dir(folder))) found[name] = folder;
    }
  }
}

}  // namespace

std::string_view status_word(PluginFileStatus status) {
  switch (status) {
    case PluginFileStatus::Ok: return "ok";
    case PluginFileStatus::Outdated: return "outdated";
    case PluginFileStatus::Missing: return "missing";
  }
  return "missing";
}

ScanSources default_scan_sources() {
  ScanSources sources;
  sources.plugin_source = locate_plugin_source();
  sources.expected_sha256 = std::string(built_plugin_sha256());
  sources.registry = &platform::system_registry();
  sources.extra_steam_roots = platform_steam_roots();
  return sources;
}

std::vector<GameInstall> scan_game_installs(const ScanSources& sources) {
  // Without the program's own plug-in copy the scan stops before looking for games, even when an
  // expected digest is set.
  if (!sources.plugin_source) return {};
  FoundMap found;
  add_overrides(found);
  add_steam_games(found, steam_libraries(sources));

  // Rated against the plug-in this program was built with when that is known, so a stray copy
  // that merely matches a wrong bundled file is not reported as current.
  std::optional<std::string> reference;
  // The reference digest is worked out at most once, and only when some game has a plug-in file. A
  // failure is remembered too, so the next game does not retry it.
  bool reference_tried = false;
  std::vector<GameInstall> result;
  for (const auto& [name, folder] : found) {
    GameInstall install{name, folder, plugin_dll_path(folder), PluginFileStatus::Missing};
    if (is_regular_file_at(install.plugin_path)) {
      if (!reference_tried) {
        reference_tried = true;
        if (!sources.expected_sha256.empty()) reference = sources.expected_sha256;
        else if (auto d = util::sha256_file_hex(*sources.plugin_source)) reference = std::move(*d);
      }
      auto installed = util::sha256_file_hex(install.plugin_path);
      // A file that exists but cannot be read, or a reference that could not be had, rates as
      // Outdated; Missing is kept for no file at all.
      install.status = installed && reference && *installed == *reference ? PluginFileStatus::Ok
                                                                          : PluginFileStatus::Outdated;
    }
    result.push_back(std::move(install));
  }
  return result;
}

void discover_game_installs(const std::shared_ptr<InstallList>& list, const std::shared_ptr<std::atomic<bool>>& busy,
                            const ScanSources& sources) {
  std::vector<GameInstall> result;
  try {
    // The scan runs without the lock, so readers of the list do not wait for disk access.
    result = scan_game_installs(sources);
  } catch (...) {
    // Only allocation can throw here; an empty list is a valid result and the flag must clear.
    result.clear();
  }
  {
    std::lock_guard lock(list->mutex);
    list->installs = std::move(result);
  }
  // Cleared last, so whoever sees false finds the new list already in place.
  busy->store(false);
}

void discover_game_installs(const std::shared_ptr<InstallList>& list, const std::shared_ptr<std::atomic<bool>>& busy) {
  ScanSources sources;
  try {
    // A throw leaves sources at its defaults. With no plug-in source the scan then publishes an
    // empty list, and busy is still cleared.
    sources = default_scan_sources();
  } catch (...) {
  }
  discover_game_installs(list, busy, sources);
}

void run_dll_scan(std::shared_ptr<InstallList> list, std::shared_ptr<std::atomic<bool>> busy) {
  discover_game_installs(list, busy);
}

}  // namespace drovara::app::installer
