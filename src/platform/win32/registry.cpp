#include "platform/registry.hpp"

#include <windows.h>

#include <vector>

#include "platform/win32/wide.hpp"

namespace drovara::platform {
namespace {

class WindowsRegistry final : public RegistryReader {
 public:
  std::optional<std::string> read_text(RegistryRoot root, std::string_view key,
                                       std::string_view value) const override {
    HKEY hroot = root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const std::wstring wkey = win32::widen(key);
    const std::wstring wvalue = win32::widen(value);
    // RRF_NOEXPAND: REG_EXPAND_SZ as stored. RegGetValueW adds the NUL a stored text may lack.
    constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    std::vector<wchar_t> buf(260);
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      const LSTATUS rc = RegGetValueW(hroot, wkey.c_str(), wvalue.c_str(), kFlags, nullptr, buf.data(), &bytes);
      if (rc == ERROR_MORE_DATA) {
        // The value may grow between calls; try again with what it needs now.
        buf.resize(bytes / sizeof(wchar_t) + 2);
        continue;
      }
      if (rc != ERROR_SUCCESS) return std::nullopt;
      std::wstring_view text(buf.data(), bytes / sizeof(wchar_t));
      text = text.substr(0, text.find(L'\0'));  // up to its first NUL
      if (text.empty()) return std::nullopt;
      return win32::narrow_strict(text);
    }
    return std::nullopt;
  }
};

}  // namespace

const RegistryReader& system_registry() {
  static const WindowsRegistry registry;
  return registry;
}

}  // namespace drovara::platform
