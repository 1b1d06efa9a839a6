/*
 * Takes an exclusive lock on a file without waiting and holds it as long as the object lives.
 * Closing the descriptor releases it, and the lock file itself stays in place.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace drovara::platform {

std::unique_ptr<FileLock> FileLock::try_acquire(const std::filesystem::path& path, Failure& failure) {
  int fd;
  do {
    // O_CLOEXEC keeps a program started by this process from inheriting the descriptor and
    // prolonging the lock.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    failure = Failure{false, last_os_error()};
    return nullptr;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Tells a lock held elsewhere from a real error. errno is read before close can change it.
    const bool held = errno == EWOULDBLOCK;
    failure = Failure{held, last_os_error()};
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<FileLock> lock(new FileLock());
  lock->handle_ = fd;
  return lock;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace drovara::platform
