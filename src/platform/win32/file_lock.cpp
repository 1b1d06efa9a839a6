#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::unique_ptr<FileLock> FileLock::try_acquire(const std::filesystem::path& path, Failure& failure) {
  // Sharing mode 0: no other open of the file succeeds while we hold it, in any process. The
  // handle is not inheritable (no security attributes).
  win32::UniqueHandle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD code = GetLastError();
    failure = Failure{code == ERROR_SHARING_VIOLATION, last_os_error()};
    return nullptr;
  }
  // The byte-range lock also holds against a holder that opened the file with sharing allowed.
  OVERLAPPED whole{};
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD code = GetLastError();
    failure = Failure{code == ERROR_LOCK_VIOLATION, last_os_error()};
    return nullptr;
  }
  std::unique_ptr<FileLock> lock(new FileLock());
  lock->handle_ = win32::from_handle(h.release());
  return lock;
}

FileLock::~FileLock() {
  // Closing the handle releases the byte-range lock too.
  if (handle_ != kNoNativeHandle) CloseHandle(win32::to_handle(handle_));
}

}  // namespace drovara::platform
