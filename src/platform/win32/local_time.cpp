/*
 * Turns a clock time point into hour, minute and second in the machine's time zone, by way of
 * FILETIME and SYSTEMTIME.
 */
#include "platform/local_time.hpp"

#include <windows.h>

namespace drovara::platform {

TimeOfDay local_time_of_day(std::chrono::system_clock::time_point when) {
  // FILETIME counts 100 ns steps since 1601-01-01 UTC.
  constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                         when.time_since_epoch())
                         .count() +
                     kUnixEpochAsFileTime;
  // Times before 1601 have no FILETIME and give a default TimeOfDay; the Unix epoch itself gives
  // 116444736000000000 here.
  if (ticks < 0) return {};
  FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  SYSTEMTIME utc_parts{}, local_parts{};
  if (!FileTimeToSystemTime(&utc, &utc_parts)) return {};
  // If the zone conversion fails, the caller gets the UTC time rather than an error.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc_parts, &local_parts)) local_parts = utc_parts;
  return TimeOfDay{local_parts.wHour, local_parts.wMinute, local_parts.wSecond};
}

}  // namespace drovara::platform
