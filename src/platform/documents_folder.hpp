#pragma once
// The current user's Documents folder, where the games keep their folders and logs.
// Windows: the shell's personal folder (SHGetFolderPathW, its current value). Linux: the XDG
// documents folder ($XDG_DOCUMENTS_DIR, else the entry of user-dirs.dirs in $XDG_CONFIG_HOME
// or $HOME/.config), else $HOME/Documents. Nothing when none can be named.

#include <filesystem>
#include <optional>

namespace drovara::platform {

std::optional<std::filesystem::path> documents_dir();

}  // namespace drovara::platform
