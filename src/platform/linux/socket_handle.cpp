#include "platform/socket_handle.hpp"

#include <fcntl.h>

namespace drovara::platform {

bool set_socket_not_inherited(std::intptr_t native_handle) {
  const int fd = static_cast<int>(native_handle);
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace drovara::platform
