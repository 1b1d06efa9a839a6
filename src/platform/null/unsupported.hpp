#pragma once
// The null platform offers no operating-system facility: every call that would need one does
// nothing and reports this error. Null implementation detail of the platform layer.

#include <string>

#include "platform/os_error.hpp"

namespace drovara::platform::null {

inline constexpr int kUnsupported = 95;  // the value of ENOTSUP on Linux, for a familiar code

inline OsError unsupported(const std::string& what) { return OsError{kUnsupported, what + ": unsupported"}; }

}  // namespace drovara::platform::null
