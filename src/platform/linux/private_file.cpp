/*
 * Creates files with access for their owner alone, and never shows a half-written one under the
 * final name. create_private_file() writes and syncs a temporary file beside the target, links it
 * to the final name and then removes the temporary name. is_private_file() tests an existing path
 * for the same ownership and mode.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace drovara::platform {
namespace {

// write() may take only part of the bytes, so the rest is sent again until none remain.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

PrivateFileCreate create_private_file(const std::filesystem::path& path, std::string_view bytes, OsError& error) {
  std::random_device rd;
  const std::filesystem::path temp =
      path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    error = last_os_error("open(" + temp.string() + ")");
    return PrivateFileCreate::failed;
  }
  // The umask can only narrow the mode, but make sure of 0600 whatever it is.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) {
    error = last_os_error("write(" + temp.string() + ")");
    ::close(fd);
    ::unlink(temp.c_str());
    return PrivateFileCreate::failed;
  }
  ::close(fd);
  // link() never replaces an existing name, so two processes racing to create the file agree on
  // the first one's content.
  const int rc = ::link(temp.c_str(), path.c_str());
  // Saved at once, since unlink() may change errno before it is examined.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (rc == 0) return PrivateFileCreate::created;
  if (link_errno == EEXIST) return PrivateFileCreate::exists;
  errno = link_errno;
  error = last_os_error("link(" + path.string() + ")");
  return PrivateFileCreate::failed;
}

bool is_private_file(const std::filesystem::path& path, OsError& error) {
  // A plain "no" leaves error cleared; only a failing lstat() fills it.
  error = {};
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link fails the regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    error = last_os_error("stat(" + path.string() + ")");
    return false;
  }
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace drovara::platform
