/*
 * Shared building blocks for the installer tests: they make game folders, Steam libraries and
 * plug-in files on disk, and a registry that answers from a map. Paths come from the same layout
 * functions the installer uses, so a fake folder matches what the program looks for. The helpers
 * only write below the folders they are given; the caller supplies a temporary one and clears the
 * environment with isolate_env.
 */
#pragma once
// Fake game folders, fake plug-in files and a registry with fixed values for the installer tests.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "app/install_layout.hpp"
#include "app/plugin_installer.hpp"
#include "platform/registry.hpp"
#include "support/temp_env.hpp"
#include "util/digest.hpp"

namespace drovara::app::installer::test {

namespace fs = std::filesystem;
using util::sha256_file_hex;
using util::sha256_hex;

// Also the folder names under steamapps/common, and the keys by which executable_of finds a game.
inline constexpr std::string_view kEts2 = "Euro Truck Simulator 2";
inline constexpr std::string_view kAts = "American Truck Simulator";

// Looks up root, key and value name exactly as written, letter case included, although the Windows
// registry itself ignores case. A value that was not set reads as absent.
class FakeRegistry final : public platform::RegistryReader {
 public:
  void set(platform::RegistryRoot root, std::string key, std::string value, std::string text) {
    values_[{root, std::move(key), std::move(value)}] = std::move(text);
  }
  std::optional<std::string> read_text(platform::RegistryRoot root, std::string_view key,
                                       std::string_view value) const override {
    auto it = values_.find({root, std::string(key), std::string(value)});
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::tuple<platform::RegistryRoot, std::string, std::string>, std::string> values_;
};

inline void set_steam_path(FakeRegistry& r, const fs::path& p) {
  r.set(platform::RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath", p.string());
}
// The per-machine entry, in the part of the registry that 64-bit Windows keeps for 32-bit
// programs. Tests set it beside the per-user path to check which of the two is used.
inline void set_install_path(FakeRegistry& r, const fs::path& p) {
  r.set(platform::RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath", p.string());
}

// Knows only the games in kGames. Another name gives an empty result, and make_game would then try
// to write a file at the path of the binary folder itself.
inline std::string_view executable_of(std::string_view game_name) {
  for (const auto& g : kGames)
    if (g.folder_name == game_name) return g.executable;
  return {};
}

// A game folder with its binary folder and, when asked, the game's executable in it.
inline fs::path make_game(const fs::path& folder, std::string_view game_name, bool with_executable = true) {
  fs::create_directories(game_bin_dir(folder));
  if (with_executable) testing::write_file(game_bin_dir(folder) / executable_of(game_name), "game");
  return folder;
}

// A game inside a Steam library folder.
inline fs::path make_steam_game(const fs::path& library, std::string_view game_name) {
  // Made without the executable, because a copy in a Steam library is found by its folders alone;
  // only overrides are tested for it.
  return make_game(library / "steamapps" / "common" / game_name, game_name, false);
}

inline void put_plugin(const fs::path& game_dir, const std::string& bytes) {
  // A game made by make_game has no plugins folder yet, and writing the file needs one.
  fs::create_directories(plugin_dll_path(game_dir).parent_path());
  testing::write_file(plugin_dll_path(game_dir), bytes);
}

inline std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception. The sort is
  // needed because the order of a directory listing is not defined.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Clears every variable the installer reads, so the user's own settings never leak in.
inline void isolate_env(testing::ScopedEnv& env, const fs::path& home) {
  // HOME is pointed at the test's folder, not removed, so that tests can build Steam folders under
  // it and have them found.
  env.set("HOME", home.string());
  for (const char* v : {"USERPROFILE", "ETS2_GAME_DIR", "ATS_GAME_DIR", "TARVOSSA_DLL"}) env.unset(v);
}

}  // namespace drovara::app::installer::test
