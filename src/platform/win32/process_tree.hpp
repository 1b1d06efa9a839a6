#pragma once
// Ending a process with the processes it started. Windows implementation detail of the
// platform layer.

#include <windows.h>

namespace drovara::platform::win32 {

// With `whole_tree`, the system's taskkill /PID <pid> /T /F (from System32, hidden, on the null
// device), waited for at most 3 s; then TerminateProcess on `process` with exit code 1. The
// caller holds `process` open throughout, so the id taskkill is given cannot pass to another
// process meanwhile. True when the process was ended or had already ended.
bool kill_process_tree(DWORD pid, HANDLE process, bool whole_tree);

}  // namespace drovara::platform::win32
