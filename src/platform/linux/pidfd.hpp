#pragma once
// pidfds: descriptors that keep naming one process whatever happens to its id. Linux
// implementation detail of the platform layer.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

namespace drovara::platform::pidfd {

// -1 with errno set when there is no such process (or the kernel has no pidfds).
inline int open(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    errno = ESRCH;
    return -1;
  }
  // O_CLOEXEC is implied for pidfds.
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

// True once the process has ended (the pidfd turns readable then), waiting at most `timeout`.
inline bool wait_exit(int fd, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count() > 0 ? left.count() : 0));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

inline int send_signal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u));
}

}  // namespace drovara::platform::pidfd
