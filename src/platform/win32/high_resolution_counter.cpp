#include <windows.h>

#include "platform/clock.hpp"

namespace drovara::platform {

std::uint64_t high_resolution_counter() {
  LARGE_INTEGER value{};
  QueryPerformanceCounter(&value);  // cannot fail on Windows XP and later
  return static_cast<std::uint64_t>(value.QuadPart);
}

}  // namespace drovara::platform
