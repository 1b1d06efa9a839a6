#include "platform/durable_file.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

bool flush_parent_folder(const std::filesystem::path&) {
  // Windows has no folder flush: the replacing move is made with MOVEFILE_WRITE_THROUGH instead
  // (replace_file), which returns only once the move is on the disk.
  return true;
}

bool write_file_flushed(const std::filesystem::path& path, std::string_view bytes) {
  win32::UniqueHandle h(win32::create_for_writing(path));
  if (!h.valid()) return false;
  bool ok = win32::write_all(h.get(), bytes);
  ok = ok && FlushFileBuffers(h.get());
  return CloseHandle(h.release()) && ok;
}

}  // namespace drovara::platform
