#include "platform/folders.hpp"

#include "platform/env.hpp"

namespace drovara::platform {
namespace {

std::optional<std::filesystem::path> from_env(const char* name) {
  if (auto v = env_var(name)) return std::filesystem::path(*v);
  return std::nullopt;
}

#ifndef _WIN32
std::optional<std::filesystem::path> xdg(const char* var, const char* home_rel) {
  if (auto v = env_var(var); v && !v->empty()) return std::filesystem::path(*v);
  if (auto home = env_var("HOME"); home && !home->empty()) return std::filesystem::path(*home) / home_rel;
  return std::nullopt;
}
#endif

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (auto p = from_env("APPDATA")) return p;
#ifndef _WIN32
  return xdg("XDG_CONFIG_HOME", ".config");
#else
  return std::nullopt;
#endif
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto p = from_env("LOCALAPPDATA")) return p;
#ifndef _WIN32
  return xdg("XDG_STATE_HOME", ".local/state");
#else
  return std::nullopt;
#endif
}

std::optional<std::filesystem::path> user_profile_dir() {
  if (auto p = from_env("USERPROFILE")) return p;
#ifndef _WIN32
  return from_env("HOME");
#else
  return std::nullopt;
#endif
}

}  // namespace drovara::platform
