/*
 * Writes a file and flushes it to disk, and separately flushes the folder that holds it, since a
 * new or renamed entry is stored in the folder and not in the file.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/linux/write_all.hpp"

namespace drovara::platform {

bool flush_parent_folder(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  // A bare file name has an empty parent path, which open would reject; it means the current
  // folder.
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool write_file_flushed(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = posix_io::write_all(fd, bytes);
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write or flush.
  ok = (::close(fd) == 0) && ok;
  return ok;
}

}  // namespace drovara::platform
