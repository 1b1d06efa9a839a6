/*
 * Computes the UTC time of day by plain arithmetic on the clock's epoch.
 */
#include "platform/local_time.hpp"

namespace drovara::platform {

// No time zone: the UTC time of day.
TimeOfDay local_time_of_day(std::chrono::system_clock::time_point when) {
  const auto since_midnight = when.time_since_epoch() % std::chrono::days(1);
  // The remainder is negative for times before 1970: one second before it gives -1 s, and adding a
  // day makes 86399 s, or 23:59:59.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      since_midnight < since_midnight.zero() ? since_midnight + std::chrono::days(1) : since_midnight);
  const auto s = static_cast<int>(secs.count());
  return TimeOfDay{s / 3600, (s / 60) % 60, s % 60};
}

}  // namespace drovara::platform
