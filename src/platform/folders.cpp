/*
 * Picks each base folder from its environment variable first and asks the system only when that
 * one is unset.
 */
#include "platform/folders.hpp"

#include "platform/env.hpp"
#include "platform/known_folder.hpp"
#include "platform/utf8_path.hpp"

namespace drovara::platform {
namespace {

// The variable wins when set (even empty); the system's folder otherwise.
std::optional<std::filesystem::path> folder(const char* variable, KnownFolder fallback) {
  // Text that is not valid UTF-8 reads as unset in env_var, so it too falls through to
  // known_folder.
  if (auto v = env_var(variable)) return utf8_path(*v);
  return known_folder(fallback);
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() { return folder("APPDATA", KnownFolder::roaming_app_data); }
std::optional<std::filesystem::path> local_app_data_dir() { return folder("LOCALAPPDATA", KnownFolder::local_app_data); }
std::optional<std::filesystem::path> user_profile_dir() { return folder("USERPROFILE", KnownFolder::user_profile); }

}  // namespace drovara::platform
