#include "platform/registry.hpp"

#include <windows.h>

#include <string>
#include <vector>

namespace drovara::platform {
namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// UTF-16 up to the first NUL, refused when it holds an unpaired surrogate.
std::optional<std::string> narrow_strict(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n) - 1);  // the counted NUL
  return s;
}

class WindowsRegistry final : public RegistryReader {
 public:
  std::optional<std::string> read_text(RegistryRoot root, std::string_view key,
                                       std::string_view value) const override {
    HKEY hroot = root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    HKEY hkey = nullptr;
    if (RegOpenKeyExW(hroot, widen(key).c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return std::nullopt;
    const std::wstring wvalue = widen(value);
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::string> result;
    if (RegQueryValueExW(hkey, wvalue.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size != 0) {
      // Two bytes more than reported, zeroed, so the text always ends in a NUL.
      std::vector<wchar_t> buf((size + 2 + sizeof(wchar_t) - 1) / sizeof(wchar_t) + 1, L'\0');
      DWORD got = size;
      if (RegQueryValueExW(hkey, wvalue.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) ==
          ERROR_SUCCESS)
        result = narrow_strict(buf.data());
    }
    RegCloseKey(hkey);
    return result;
  }
};

}  // namespace

const RegistryReader& system_registry() {
  static const WindowsRegistry registry;
  return registry;
}

}  // namespace drovara::platform
