/*
 * Reads and writes whole files through Win32 handles, where nullopt means success and an OsError
 * the reason for failure, and turns std::error_code values into text. UniqueHandle closes the file
 * on early returns.
 */
#include "platform/file_io.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

// After a failed read, out holds the bytes that arrived before the error.
std::optional<OsError> read_whole_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  win32::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return last_os_error();
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    // A folder opens only with backup semantics, so it has already failed above.
    if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return last_os_error();
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    out.append(buf, got);
  }
  return std::nullopt;
}

std::optional<OsError> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                        bool flush_to_disk) {
  win32::UniqueHandle h(win32::create_for_writing(path));
  if (!h.valid()) return last_os_error();
  // The error is fetched before h is destroyed, so closing the handle cannot replace the code.
  if (!win32::write_all(h.get(), bytes)) return last_os_error();
  if (flush_to_disk && !FlushFileBuffers(h.get())) return last_os_error();
  // Closed by hand, because the destructor could not report a failing close.
  if (!CloseHandle(h.release())) return last_os_error();
  return std::nullopt;
}

std::string os_error_text(const std::error_code& ec) {
  // std::filesystem reports Win32 codes in the system category, C library ones in the generic.
  if (ec.category() == std::system_category()) return os_error_text(ec.value());
  if (ec.category() == std::generic_category()) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

}  // namespace drovara::platform
