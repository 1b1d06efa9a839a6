#pragma once
// posix_spawn file actions for the standard streams a SpawnOptions names. Linux implementation
// detail of the platform layer.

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
    return rc;
  }

 private:
  int add_output(int fd, const std::filesystem::path& file) {
    return ::posix_spawn_file_actions_addopen(&actions_, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }

  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace drovara::platform
