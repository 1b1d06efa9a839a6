#include "platform/socket_handle.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <vector>

namespace drovara::platform {

bool set_socket_not_inherited(std::intptr_t native_handle) {
  const int fd = static_cast<int>(native_handle);
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool wait_readable(std::span<const std::intptr_t> handles, std::span<std::uint8_t> ready,
                   std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) fds[i] = pollfd{static_cast<int>(handles[i]), POLLIN, 0};
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count() < 0 ? 0 : timeout.count()));
  for (std::size_t i = 0; i < handles.size(); ++i) {
    ready[i] = n > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
  }
  return n >= 0 || errno == EINTR;
}

}  // namespace drovara::platform
