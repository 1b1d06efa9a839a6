#pragma once
// posix_spawn file actions for the standard streams a SpawnOptions names, and the spawn
// attributes for its process group. Linux implementation detail of the platform layer.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/process_spawn.hpp"

namespace drovara::platform {

// Destroyed on every path out.
class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }

  // Output files are created or truncated, the input file opened for reading. 0 or the error
  // code (ENOMEM when the actions could not be made).
  int add_files(const SpawnOptions& options) {
    if (!ok_) return ENOMEM;
    int rc = 0;
    if (options.stdout_file) rc = add_output(STDOUT_FILENO, *options.stdout_file);
    if (rc == 0 && options.stderr_file) rc = add_output(STDERR_FILENO, *options.stderr_file);
    if (rc == 0 && options.stdin_file) {
      rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, options.stdin_file->c_str(), O_RDONLY, 0);
    }
    if (options.null_streams) {
      if (rc == 0 && !options.stdin_file) rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      if (rc == 0 && !options.stdout_file) rc = ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      if (rc == 0 && !options.stderr_file) rc = ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    return rc;
  }

 private:
  int add_output(int fd, const std::filesystem::path& file) {
    return ::posix_spawn_file_actions_addopen(&actions_, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }

  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Destroyed on every path out.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t* get() { return &attr_; }

  // 0 or the error code (ENOMEM when the attributes could not be made).
  int apply(const SpawnOptions& options) {
    if (!ok_) return ENOMEM;
    if (!options.own_process_group) return 0;
    // Group id 0: the child's own pid becomes its group's id.
    int rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP);
    return rc;
  }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

}  // namespace drovara::platform
