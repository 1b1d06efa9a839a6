#pragma once
// Finding the installed games and rating the plug-in copy in each: explicit folders from
// ETS2_GAME_DIR / ATS_GAME_DIR first, then the Steam root from the registry (and, on Linux,
// Steam's usual home folders), then every library in Steam's libraryfolders.vdf.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"

namespace drovara::app::installer {

enum class PluginFileStatus { Ok, Outdated, Missing };

// "ok", "outdated" or "missing".
std::string_view status_word(PluginFileStatus status);

struct GameInstall {
  std::string name;  // "Euro Truck Simulator 2" or "American Truck Simulator"
  std::filesystem::path game_dir;
  std::filesystem::path plugin_path;
  PluginFileStatus status = PluginFileStatus::Missing;
  friend bool operator==(const GameInstall&, const GameInstall&) = default;
};

// The published result of the last scan, shared by the scan thread and the control center.
struct InstallList {
  std::mutex mutex;  // held only to copy or replace `installs`
  std::vector<GameInstall> installs;

  std::vector<GameInstall> copy() {
    std::lock_guard lock(mutex);
    return installs;
  }
};

// What one scan reads besides the environment and the file system.
struct ScanSources {
  std::optional<std::filesystem::path> plugin_source;  // the program's own copy; none gives an empty result
  // The digest the installed copies are rated against: the plug-in this program was built with.
  // Empty: the digest of `plugin_source`.
  std::string expected_sha256;
  const platform::RegistryReader* registry = nullptr;  // null reads nothing
  std::vector<std::filesystem::path> extra_steam_roots;  // tried after the registry's root
};

// The scan of the running program: its own plug-in copy, the system registry, the platform's
// Steam folders and the compiled-in plug-in digest.
ScanSources default_scan_sources();

// The installations found, in ascending order of game name. Never fails; nothing found is an
// empty list.
std::vector<GameInstall> scan_game_installs(const ScanSources& sources);

// Scans, replaces the shared list as a whole, then clears `busy`.
void discover_game_installs(const std::shared_ptr<InstallList>& list, const std::shared_ptr<std::atomic<bool>>& busy,
                            const ScanSources& sources);
void discover_game_installs(const std::shared_ptr<InstallList>& list, const std::shared_ptr<std::atomic<bool>>& busy);

// The body of the background scan thread; keeps both shared items alive for its run.
void run_dll_scan(std::shared_ptr<InstallList> list, std::shared_ptr<std::atomic<bool>> busy);

}  // namespace drovara::app::installer
