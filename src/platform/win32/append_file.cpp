#include "platform/append_file.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::unique_ptr<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file, atomically
  // with respect to other appenders, as O_APPEND does.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<AppendFile>(new AppendFile(win32::from_handle(h)));
}

AppendFile::~AppendFile() {
  if (handle_ != kNoNativeHandle) CloseHandle(win32::to_handle(handle_));
}

bool AppendFile::write_all(std::string_view bytes) { return win32::write_all(win32::to_handle(handle_), bytes); }

std::optional<FileIdentity> AppendFile::identity() const {
  const auto id = win32::file_id_of(win32::to_handle(handle_));
  if (!id) return std::nullopt;
  return FileIdentity{id->first, id->second};
}

std::optional<std::uint64_t> AppendFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(win32::to_handle(handle_), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace drovara::platform
