#pragma once
// The local wall-clock time of day, in the zone the system is set to.

#include <chrono>

namespace drovara::platform {

struct TimeOfDay {
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60 (a leap second)
};

// The local time of day of `when`; midnight UTC's reading when the zone cannot be applied.
TimeOfDay local_time_of_day(std::chrono::system_clock::time_point when);

}  // namespace drovara::platform
