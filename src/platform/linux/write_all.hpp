#pragma once
// Writing a whole buffer to a file descriptor: partial writes continue, interrupted ones repeat.
// Linux implementation detail of the platform layer.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace drovara::platform::posix_io {

// False when the system refused or accepted nothing; part of the bytes may then be written.
inline bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace drovara::platform::posix_io
