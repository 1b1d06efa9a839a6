#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace drovara::platform {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

OsError last_os_error(const std::string& what) {
  const int code = errno;
  std::string text = os_error_text(code);
  return OsError{code, what.empty() ? text : what + ": " + text};
}

}  // namespace drovara::platform
