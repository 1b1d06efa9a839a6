#pragma once
// A file opened for appending, shared with other processes for reading, writing, renaming and
// deletion, with no buffer of its own: every write goes straight to the system, so several
// processes appending to one file interleave whole writes and never overwrite each other.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/file_identity.hpp"
#include "platform/native_handle.hpp"

namespace drovara::platform {

class AppendFile {
 public:
  // Opens `path` for appending, creating it empty when it is missing. Null on failure.
  static std::unique_ptr<AppendFile> open(const std::filesystem::path& path);

  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes all bytes, repeating after partial and interrupted writes. False when the system
  // refused or accepted nothing; part of the bytes may then have been written.
  bool write_all(std::string_view bytes);

  // The identity and current length of the open file, or nothing when the system cannot tell.
  std::optional<FileIdentity> identity() const;
  std::optional<std::uint64_t> size() const;

 private:
  explicit AppendFile(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kNoNativeHandle;
  // Where the system reads the identity once at open (Windows: a renamed file keeps its volume and
  // index for its whole life, and Wine reports no volume for a handle whose file was renamed).
  std::optional<FileIdentity> opened_as_;
};

}  // namespace drovara::platform
