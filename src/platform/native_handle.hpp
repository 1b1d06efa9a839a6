#pragma once
// An operating-system handle held by a platform object: a file descriptor on Linux, a HANDLE on
// Windows. Opaque outside the platform implementations; -1 (also INVALID_HANDLE_VALUE) is none.

#include <cstdint>

namespace drovara::platform {

using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoNativeHandle = -1;

}  // namespace drovara::platform
