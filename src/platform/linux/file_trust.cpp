/*
 * Judges by owner and mode bits whether another account may write a file; one that cannot be
 * examined counts as writable.
 */
#include "platform/file_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace drovara::platform {

bool writable_by_others(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace drovara::platform
