/*
 * Splits a time point into local hour, minute and second, falling back to UTC and then to a
 * default TimeOfDay.
 */
#include "platform/local_time.hpp"

#include <time.h>

namespace drovara::platform {

TimeOfDay local_time_of_day(std::chrono::system_clock::time_point when) {
  const time_t secs = std::chrono::system_clock::to_time_t(when);
  struct tm parts {};
  if (localtime_r(&secs, &parts) == nullptr && gmtime_r(&secs, &parts) == nullptr) return {};
  return TimeOfDay{parts.tm_hour, parts.tm_min, parts.tm_sec};
}

}  // namespace drovara::platform
