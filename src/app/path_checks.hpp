#pragma once
// File-system checks that treat every error as "no": the installer and the game scan never
// stop for a path they cannot look at.

#include <filesystem>
#include <system_error>

namespace drovara::app::installer {

inline bool is_regular_file_at(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_regular_file(p, ec);
}

inline bool is_directory_at(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

// Something, of any kind (a dangling link too), exists at `p`.
inline bool anything_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The final absolute path (links followed) when the file system can resolve it, else `p` as given.
inline std::filesystem::path resolved_or_given(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path r = std::filesystem::canonical(p, ec);
  return ec ? p : r;
}

}  // namespace drovara::app::installer
