/*
 * Words error codes without asking the system; the last error is always the unsupported one,
 * prefixed by `what` unless that is empty.
 */
#include "platform/os_error.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::string os_error_text(int code) { return "os error " + std::to_string(code); }

OsError last_os_error(const std::string& what) {
  const std::string text = "unsupported";
  return OsError{null::kUnsupported, what.empty() ? text : what + ": " + text};
}

}  // namespace drovara::platform
