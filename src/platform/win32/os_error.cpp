/*
 * Turns Win32 error codes into English text with the number attached, and pairs the calling
 * thread's last error with a label.
 */
#include "platform/os_error.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in buffer, hence the cast of a pointer to
  // a pointer. Code 5 ends up as "Access is denied (os error 5)".
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buffer), 0,
      nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  LocalFree(buffer);
  // The system's texts end in ".\r\n"; ours carry the code after them.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  if (text.empty()) text = L"unknown error";
  return win32::narrow(text) + " (os error " + std::to_string(code) + ")";
}

OsError last_os_error(const std::string& what) {
  // Read before anything else, because the calls made by os_error_text can overwrite it.
  const int code = static_cast<int>(GetLastError());
  std::string text = os_error_text(code);
  return OsError{code, what.empty() ? text : what + ": " + text};
}

}  // namespace drovara::platform
