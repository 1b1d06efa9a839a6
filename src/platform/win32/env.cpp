#include "platform/env.hpp"

#include <windows.h>

#include <vector>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::optional<std::string> env_var(std::string_view name) {
  const std::wstring key = win32::widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(key.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // 0 is both "unset" and "set to the empty text".
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return win32::narrow_strict(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

void set_env_var(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

void unset_env_var(std::string_view name) { SetEnvironmentVariableW(win32::widen(name).c_str(), nullptr); }

}  // namespace drovara::platform
