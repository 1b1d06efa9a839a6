/*
 * Finds per-user folders from environment variables: configuration and state from their XDG
 * variables or a default below HOME, the profile from HOME itself.
 */
#include "platform/known_folder.hpp"

#include "platform/env.hpp"

namespace drovara::platform {
namespace {

std::optional<std::filesystem::path> xdg(const char* var, const char* home_rel) {
  // An empty variable counts as unset: with XDG_STATE_HOME empty and HOME=/home/u the state folder
  // is /home/u/.local/state.
  if (auto v = env_var(var); v && !v->empty()) return std::filesystem::path(*v);
  if (auto home = env_var("HOME"); home && !home->empty()) return std::filesystem::path(*home) / home_rel;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::roaming_app_data:
      return xdg("XDG_CONFIG_HOME", ".config");
    case KnownFolder::local_app_data:
      return xdg("XDG_STATE_HOME", ".local/state");
    case KnownFolder::user_profile:
      if (auto home = env_var("HOME")) return std::filesystem::path(*home);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace drovara::platform
