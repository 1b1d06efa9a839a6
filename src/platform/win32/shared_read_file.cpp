/*
 * Reads a file that other processes may still write, rename or delete, all through one open
 * handle. The object that open returns owns this handle until its destructor closes it. The calls
 * that can fail return nothing and put the reason in error.
 */
#include "platform/shared_read_file.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::unique_ptr<SharedReadFile> SharedReadFile::open(const std::filesystem::path& path, OsError& error) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = win32::last_error("cannot open " + path.string());
    return nullptr;
  }
  return std::unique_ptr<SharedReadFile>(new SharedReadFile(win32::from_handle(h)));
}

SharedReadFile::~SharedReadFile() { CloseHandle(win32::to_handle(handle_)); }

std::optional<OpenFileFacts> SharedReadFile::facts(OsError& error) const {
  HANDLE h = win32::to_handle(handle_);
  OpenFileFacts facts;
  BY_HANDLE_FILE_INFORMATION info{};
  // A pipe or a device has no file information of its own: not a regular file.
  if (GetFileType(h) != FILE_TYPE_DISK) return facts;
  if (!GetFileInformationByHandle(h, &info)) {
    error = win32::last_error("cannot read file metadata");
    return std::nullopt;
  }
  facts.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  // The size comes in two halves: high 1 and low 5 make 4294967301 bytes.
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // 100 ns ticks since 1601-01-01; 1970 is 11644473600 s later.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftCreationTime.dwHighDateTime) << 32) | info.ftCreationTime.dwLowDateTime;
  constexpr std::uint64_t kEpochTicks = 116444736000000000ull;
  // A creation time of 0, or one not after 1970, would wrap the unsigned subtraction, so
  // created_ns is left as it was.
  if (ticks > kEpochTicks) facts.created_ns = static_cast<std::int64_t>((ticks - kEpochTicks) * 100);
  return facts;
}

std::optional<std::size_t> SharedReadFile::read_at(std::uint64_t offset, char* buffer, std::size_t size,
                                                   OsError& error) const {
  // The offset goes with the call, so a read does not depend on where an earlier one left the file
  // position.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // At most 1 GiB a call, to fit a DWORD: a caller who wants more goes on from offset plus the
  // count returned.
  const DWORD want = static_cast<DWORD>(size > 0x40000000u ? 0x40000000u : size);
  if (!ReadFile(win32::to_handle(handle_), buffer, want, &got, &at)) {
    // A read that starts at or past the end fails with this code; it counts as 0 bytes, not as an
    // error.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    error = win32::last_error("cannot read");
    return std::nullopt;
  }
  return got;
}

}  // namespace drovara::platform
