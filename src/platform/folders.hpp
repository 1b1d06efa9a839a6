#pragma once
// The per-user base folders that the program's files live under. Each returns the folder the
// system names, or nothing when it names none; the owning code joins "tarvossa" and applies its
// own fallbacks.
//
// Windows: APPDATA, LOCALAPPDATA and USERPROFILE as they are; when one is unset, the known folder
// the system names (SHGetKnownFolderPath). Linux has no such variables; the
// same names are honoured when set (so a test or a user can point them anywhere), otherwise:
//   roaming app data -> $XDG_CONFIG_HOME, else $HOME/.config
//   local app data   -> $XDG_STATE_HOME,  else $HOME/.local/state
//   user profile     -> $HOME
// An empty value counts as set and yields an empty (relative) path, as it does on Windows.

#include <filesystem>
#include <optional>

namespace drovara::platform {

std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::optional<std::filesystem::path> user_profile_dir();

}  // namespace drovara::platform
