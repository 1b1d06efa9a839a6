/*
 * Opens a file for shared appending through a Win32 handle that the object owns until its
 * destructor closes it. open creates a missing file and keeps the content of an existing one;
 * identity answers from what was recorded then, while size asks the system at each call.
 */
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
  std::unique_ptr<AppendFile> file(new AppendFile(win32::from_handle(h)));
  // A failed identity query does not fail the open; opened_as_ is then left as constructed.
  if (const auto id = win32::file_id_of(h)) file->opened_as_ = FileIdentity{id->first, id->second};
  return file;
}

AppendFile::~AppendFile() {
  if (handle_ != kNoNativeHandle) CloseHandle(win32::to_handle(handle_));
}

bool AppendFile::write_all(std::string_view bytes) { return win32::write_all(win32::to_handle(handle_), bytes); }

std::optional<FileIdentity> AppendFile::identity() const { return opened_as_; }

std::optional<std::uint64_t> AppendFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(win32::to_handle(handle_), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace drovara::platform
