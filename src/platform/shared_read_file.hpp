#pragma once
// Reading a file that another program keeps open and goes on writing (a game's log): opened so
// that the writer may still write, rename and delete it, and never blocking on what the path
// turns out to be (a FIFO, a device).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"

namespace drovara::platform {

// The metadata of the open file itself, not of whatever the path names by now.
struct OpenFileFacts {
  bool regular = false;  // a plain file; folders, FIFOs, sockets and devices are not
  std::uint64_t size = 0;
  // Creation time as nanoseconds since 1970-01-01 UTC; 0 for an earlier time or where the file
  // system records none.
  std::int64_t created_ns = 0;
};

class SharedReadFile {
 public:
  static std::unique_ptr<SharedReadFile> open(const std::filesystem::path& path, OsError& error);
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;
  ~SharedReadFile();

  std::optional<OpenFileFacts> facts(OsError& error) const;
  // Up to `size` bytes from byte `offset`: how many were read (0 at the end), none on failure.
  std::optional<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size, OsError& error) const;

 private:
  explicit SharedReadFile(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoNativeHandle;
};

}  // namespace drovara::platform
