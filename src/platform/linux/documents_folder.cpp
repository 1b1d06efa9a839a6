/*
 * Finds the documents folder by trying an absolute XDG_DOCUMENTS_DIR, then the user-dirs.dirs file
 * in the configuration folder, then Documents under HOME. Without HOME only the first can answer.
 * Nothing checks that the folder exists.
 */
#include "platform/documents_folder.hpp"

#include <fstream>
#include <string>

#include "platform/env.hpp"

namespace drovara::platform {
namespace {

// The XDG_DOCUMENTS_DIR line of user-dirs.dirs: a quoted path, absolute or "$HOME/...".
std::optional<std::filesystem::path> user_dirs_documents(const std::filesystem::path& file, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(kKey)) continue;
    const auto close = line.rfind('"');
    // With no closing quote, rfind finds the opening one at index 18, below the key's length of
    // 19; without this test the length passed to substr would wrap around.
    if (close < kKey.size()) return std::nullopt;
    std::string value = line.substr(kKey.size(), close - kKey.size());
    // Replaces the five characters of $HOME: with home /home/u, "$HOME/Docs" becomes /home/u/Docs.
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    std::filesystem::path dir(value);
    if (dir.is_absolute()) return dir;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> documents_dir() {
  if (auto v = env_var("XDG_DOCUMENTS_DIR"); v && std::filesystem::path(*v).is_absolute())
    return std::filesystem::path(*v);
  const auto home = env_var("HOME");
  if (!home || home->empty()) return std::nullopt;
  const auto config = env_var("XDG_CONFIG_HOME");
  const std::filesystem::path config_dir = config && std::filesystem::path(*config).is_absolute()
                                               ? std::filesystem::path(*config)
                                               : std::filesystem::path(*home) / ".config";
  if (auto dir = user_dirs_documents(config_dir / "user-dirs.dirs", *home)) return dir;
  return std::filesystem::path(*home) / "Documents";
}

}  // namespace drovara::platform
