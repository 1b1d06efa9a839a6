/*
 * Turns a file's size and last write time into a FileStamp counted from the Unix epoch. A time
 * before 1970 sets before_epoch instead of seconds and nanoseconds, and a failed query gives
 * nullopt.
 */
#include "platform/file_stamp.hpp"

#include <windows.h>

namespace drovara::platform {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  // GetFileAttributesExW follows links to the file they name, as stat does.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  FileStamp s;
  s.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;  // 100 ns ticks from 1601 to 1970
  if (ticks < kUnixEpochTicks) {
    s.before_epoch = true;
  } else {
    // 15,000,000 ticks give 1 second and a remainder of 5,000,000, which is 500,000,000 ns.
    const std::uint64_t since = ticks - kUnixEpochTicks;
    s.seconds = since / 10000000ULL;
    s.nanoseconds = static_cast<std::uint32_t>((since % 10000000ULL) * 100);
  }
  return s;
}

}  // namespace drovara::platform
