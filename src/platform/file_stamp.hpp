#pragma once
// A file's size and last modification time, links followed: what tells an unchanged file from a
// rewritten one without reading it.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace drovara::platform {

struct FileStamp {
  std::uint64_t size = 0;  // bytes
  // The modification time as whole seconds and nanoseconds since 1970-01-01 00:00:00 UTC; a time
  // before that instant sets before_epoch and leaves the two at 0.
  bool before_epoch = false;
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Nothing when the file's metadata cannot be read (for example when it does not exist).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace drovara::platform
