/*
 * Appends to a file through one descriptor kept open for the object's life. O_APPEND puts each
 * write at the file's current end, even when another writer has extended it meanwhile.
 */
#include "platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/write_all.hpp"

namespace drovara::platform {

std::unique_ptr<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

namespace {
int fd_of(NativeHandle handle) { return static_cast<int>(handle); }
}  // namespace

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

bool AppendFile::write_all(std::string_view bytes) { return posix_io::write_all(fd_of(handle_), bytes); }

// Asks the descriptor, not the path: after a rename or replacement this still names the file being
// written, so comparing it with the path's identity reveals the change.
std::optional<FileIdentity> AppendFile::identity() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::uint64_t> AppendFile::size() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace drovara::platform
