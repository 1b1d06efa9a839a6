/*
 * Helpers for descriptors: one keeps a handle from passing to executed programs, one polls a set
 * of handles for input, and one raises the process's limit on open descriptors. They share no
 * state.
 */
#include "platform/socket_handle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace drovara::platform {

bool set_socket_not_inherited(std::intptr_t native_handle) {
  const int fd = static_cast<int>(native_handle);
  // The current flags are read first so that setting close-on-exec keeps the others.
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool wait_readable(std::span<const std::intptr_t> handles, std::span<std::uint8_t> ready,
                   std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) fds[i] = pollfd{static_cast<int>(handles[i]), POLLIN, 0};
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count() < 0 ? 0 : timeout.count()));
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // Hang-ups and errors count as ready too, so the caller's next read can report them. `ready`
    // needs at least one entry per handle; all are cleared on timeout or failure.
    ready[i] = n > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
  }
  // An interrupted wait is a success with nothing ready.
  return n >= 0 || errno == EINTR;
}

std::optional<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kWantedDescriptors)
                                                        : std::min<rlim_t>(limit.rlim_max, kWantedDescriptors);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    // Updated only on success, so the value returned below is the limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace drovara::platform
