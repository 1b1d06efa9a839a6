/*
 * Ends a process, on request together with its descendants, by running taskkill first and then
 * terminating the process directly.
 */
#include "platform/win32/process_tree.hpp"

#include <string>

#include "platform/system_folder.hpp"
#include "platform/win32/child_start.hpp"
#include "platform/win32/wide.hpp"

namespace drovara::platform::win32 {

bool kill_process_tree(DWORD pid, HANDLE process, bool whole_tree) {
  // A process that has already ended counts as success, and taskkill is not run for it.
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
  if (const auto system = whole_tree ? system_programs_dir() : std::nullopt) {
    SpawnOptions options;
    options.null_streams = true;
    options.no_window = true;
    OsError error;
    // Neither a failed start nor a timeout is reported, as the direct termination below follows in
    // both cases.
    if (auto info = start_child(*system / "taskkill.exe", {"/PID", std::to_string(pid), "/T", "/F"}, options, error)) {
      CloseHandle(info->hThread);
      WaitForSingleObject(info->hProcess, 3000);
      CloseHandle(info->hProcess);
    }
  }
  if (TerminateProcess(process, 1)) return true;
  // Denied because it has just ended: that is what was asked.
  return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

}  // namespace drovara::platform::win32
