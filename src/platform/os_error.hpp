#pragma once
// The error of a failed operating-system call: the system's code and its English text.

#include <string>

namespace drovara::platform {

struct OsError {
  int code = 0;
  std::string message;
};

// The system's text for an error code (strerror on Linux, FormatMessage on Windows).
std::string os_error_text(int code);
// The error of the last failed call on this thread, with `what` put in front ("what: text").
OsError last_os_error(const std::string& what = {});

}  // namespace drovara::platform
