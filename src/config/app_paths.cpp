/*
 * Derives the data folder from the first base the platform offers, and companion names by swapping
 * a file's extension.
 */
#include "config/app_paths.hpp"

#include <string>

#include "platform/folders.hpp"

namespace drovara::config {

std::filesystem::path app_data_dir() {
  std::filesystem::path base = ".";
  if (auto roaming = platform::roaming_app_data_dir()) {
    base = *roaming;
  } else if (auto profile = platform::user_profile_dir()) {
    base = *profile;
  }
  return base / "tarvossa";
}

std::filesystem::path companion_path(const std::filesystem::path& file, std::string_view extension) {
  std::filesystem::path result = file;
  // The library adds the missing dot, and only the last extension goes: a.b.json with "json.tmp"
  // becomes a.b.json.tmp.
  result.replace_extension(std::string(extension));
  return result;
}

}  // namespace drovara::config
