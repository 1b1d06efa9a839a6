/*
 * Counts nanoseconds on the raw monotonic clock, which clock adjustments do not affect; 2 s and 5
 * ns give 2000000005.
 */
#include <time.h>

#include "platform/clock.hpp"

namespace drovara::platform {

std::uint64_t high_resolution_counter() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace drovara::platform
