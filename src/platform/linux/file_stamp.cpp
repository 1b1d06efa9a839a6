/*
 * Takes a file's size and modification time, from which a change can be noticed.
 */
#include "platform/file_stamp.hpp"

#include <sys/stat.h>

namespace drovara::platform {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // The seconds are unsigned, so -1 would turn into a huge time; earlier times only set the flag.
  if (st.st_mtim.tv_sec < 0) {
    s.before_epoch = true;
  } else {
    s.seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    s.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  }
  return s;
}

}  // namespace drovara::platform
