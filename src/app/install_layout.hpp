#pragma once
// Where the game plug-in lives on this platform: its file name, the game's binary folder and the
// games' executables. Every other part of the installer takes these from here, so the Windows
// and Linux layouts differ in this one file only.

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"

namespace drovara::app::installer {

struct GameTableEntry {
  std::string_view id;            // "eut2" or "ats"
  std::string_view folder_name;   // the game's Steam folder name
  std::string_view executable;    // proves an override folder, inside the binary folder
  std::string_view override_var;  // environment variable naming the folder explicitly
};

struct RegistrySource {
  platform::RegistryRoot root;
  std::string_view key;
  std::string_view value;
};

#ifdef _WIN32
inline constexpr std::string_view kPluginFileName = "tarvossa.dll";
inline constexpr std::string_view kGameBinDirText = "bin/win_x64";
inline constexpr std::array<std::string_view, 2> kGameBinDir = {"bin", "win_x64"};
inline constexpr std::array<GameTableEntry, 2> kGames = {{
    {"eut2", "Euro Truck Simulator 2", "eurotrucks2.exe", "ETS2_GAME_DIR"},
    {"ats", "American Truck Simulator", "amtrucks.exe", "ATS_GAME_DIR"},
}};
#else
// The games' native Linux builds load shared objects from bin/linux_x64/plugins.
inline constexpr std::string_view kPluginFileName = "libtarvossa.so";
inline constexpr std::string_view kGameBinDirText = "bin/linux_x64";
inline constexpr std::array<std::string_view, 2> kGameBinDir = {"bin", "linux_x64"};
inline constexpr std::array<GameTableEntry, 2> kGames = {{
    {"eut2", "Euro Truck Simulator 2", "eurotrucks2", "ETS2_GAME_DIR"},
    {"ats", "American Truck Simulator", "amtrucks", "ATS_GAME_DIR"},
}};
#endif

// Tried in this order; the first value that names an existing folder is the Steam root.
inline constexpr std::array<RegistrySource, 2> kSteamRegistrySources = {{
    {platform::RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath"},
    {platform::RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath"},
}};

// `<game folder>/bin/<platform>`.
inline std::filesystem::path game_bin_dir(const std::filesystem::path& game_dir) {
  return game_dir / kGameBinDir[0] / kGameBinDir[1];
}

// Steam folders that exist without the registry: on Linux the client's usual homes under the
// user's home folder, on Windows none. Candidates only; the caller checks they exist.
std::vector<std::filesystem::path> platform_steam_roots();

}  // namespace drovara::app::installer
