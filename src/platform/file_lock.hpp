#pragma once
// An exclusive lock on a file, held for as long as the object lives.
//
// It behaves like a Windows file opened with sharing mode 0: while one holder has it, every other
// attempt fails at once, whether it comes from another process or from another open in this one.
// On Linux that is an flock() lock, which belongs to the open file description, so a second open
// in the same process is refused too (fcntl locks would not refuse it). On Windows the file is
// opened with sharing mode 0 and locked with LockFileEx. The handle is never inherited, so a
// child program never holds the lock.

#include <filesystem>
#include <memory>

#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"

namespace drovara::platform {

class FileLock {
 public:
  struct Failure {
    bool held_elsewhere = false;  // somebody else holds the lock
    OsError error;                // otherwise: why the file could not be opened or locked
  };

  // Opens the file for reading and writing (creating it empty when missing; never truncating it)
  // and locks it without waiting. Null and `failure` when that is not possible.
  static std::unique_ptr<FileLock> try_acquire(const std::filesystem::path& path, Failure& failure);

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // closing the file gives the lock up

 private:
  FileLock() = default;
  NativeHandle handle_ = kNoNativeHandle;
};

}  // namespace drovara::platform
