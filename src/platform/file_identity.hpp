#pragma once
// Which file a path or an open handle names. Two names for one file (a hard link, a path and the
// handle opened through it) have the same identity; a file created under the same name after the
// old one was renamed away has a different one. On Linux it is the device and inode number, on
// Windows the volume serial number and file index.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace drovara::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` (links followed), or nothing when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace drovara::platform
