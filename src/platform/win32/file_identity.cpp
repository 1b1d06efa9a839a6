#include "platform/file_identity.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // No access rights needed to read the attributes; backup semantics lets a folder open too.
  win32::UniqueHandle h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  const auto id = win32::file_id_of(h.get());
  if (!id) return std::nullopt;
  return FileIdentity{id->first, id->second};
}

}  // namespace drovara::platform
