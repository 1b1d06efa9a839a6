#include "platform/documents_folder.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <string>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::optional<std::filesystem::path> documents_dir() {
  wchar_t buffer[MAX_PATH + 1] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, buffer))) return std::nullopt;
  buffer[MAX_PATH] = L'\0';
  const std::wstring text(buffer);  // cut at the first NUL
  if (text.empty()) return std::nullopt;
  // Unpaired surrogates become U+FFFD.
  return std::filesystem::path(win32::widen(win32::narrow(text)));
}

}  // namespace drovara::platform
