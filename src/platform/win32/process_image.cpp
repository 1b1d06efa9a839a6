/*
 * Finds the full path of a process's executable from its id; failures all give nothing, without a
 * reason.
 */
#include "platform/process_image.hpp"

#include <windows.h>

#include <vector>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  win32::UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.valid()) return std::nullopt;
  // The longest path the system hands out, in UTF-16 units.
  std::vector<wchar_t> buffer(32768);
  // Goes in as the buffer's capacity and comes back as the path's length without the terminator.
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(h.get(), 0, buffer.data(), &size) || size == 0) return std::nullopt;
  return std::filesystem::path(std::wstring(buffer.data(), size));
}

}  // namespace drovara::platform
