#include "app/install_layout.hpp"

#include "platform/folders.hpp"

namespace drovara::app::installer {

std::vector<std::filesystem::path> platform_steam_roots() {
#ifdef _WIN32
  return {};  // the registry names the Steam folder
#else
  auto home = platform::user_profile_dir();
  if (!home || home->empty()) return {};
  return {*home / ".steam" / "steam", *home / ".local" / "share" / "Steam"};
#endif
}

}  // namespace drovara::app::installer
