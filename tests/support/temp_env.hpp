#pragma once
// Fixture helpers: a fresh temporary folder per test and environment variables that are put back
// when the test ends, so no test touches the user's real folders.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drovara::testing {

// A death test that re-runs its test in a new process (always so on Windows) finds the folders
// the parent made before the death statement: the parent names each in its environment, in the
// order the test made them, and the child takes them over instead of making its own.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
  std::string inherited_variable_;  // set by the parent; empty in a child, which owns nothing
};

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A name no other test or process uses, for shared sections and similar global names.
std::string unique_name(const std::string& prefix);

// How the system's error text starts when a folder is opened as a file: Linux says "Is a directory";
// Windows opens no folder as a file and says access is denied (ERROR_ACCESS_DENIED).
std::string folder_as_file_error();

// The roaming app-data folder the system itself names once APPDATA (and on Linux XDG_CONFIG_HOME
// and HOME) are unset: Windows always has its known folder, Linux then has none.
std::optional<std::filesystem::path> roaming_folder_without_appdata();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace drovara::testing
