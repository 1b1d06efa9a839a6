#pragma once
// Watching what a save does to the disk: while a FileSyncLog lives, the renames and the folder
// flushes (fsync of a folder) that this test program makes are recorded in order. The program's
// own rename and fsync stand in front of the C library's and pass every call on.

#include <string>
#include <vector>

namespace drovara::testing {

class FileSyncLog {
 public:
  FileSyncLog();
  ~FileSyncLog();
  FileSyncLog(const FileSyncLog&) = delete;
  FileSyncLog& operator=(const FileSyncLog&) = delete;

  // "rename <to>" and "sync-folder <folder>", the folder as the system names it (canonical).
  std::vector<std::string> events() const;
};

}  // namespace drovara::testing
