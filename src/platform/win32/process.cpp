#include "platform/process.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "platform/win32/child_start.hpp"
#include "platform/win32/process_tree.hpp"
#include "platform/win32/termination_events.hpp"
#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  win32::UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // A process we may not inspect exists.
  if (!h.valid()) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  return GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, OsError& error) {
  return spawn(program, args, SpawnOptions{}, error);
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const SpawnOptions& options,
                                                  OsError& error) {
  auto info = win32::start_child(program, args, options, error);
  if (!info) return nullptr;
  CloseHandle(info->hThread);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = info->dwProcessId;
  // Held until destruction, so the id cannot pass to another process while we may still use it.
  child->handle_ = win32::from_handle(info->hProcess);
  child->own_group_ = options.own_process_group;
  return child;
}

namespace {

int exit_value(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

}  // namespace

int ChildProcess::wait() {
  if (!reaped_) {
    const DWORD r = WaitForSingleObject(win32::to_handle(handle_), INFINITE);
    reaped_ = true;
    status_ = r == WAIT_OBJECT_0 ? exit_value(win32::to_handle(handle_)) : -1;
  }
  return status_;
}

std::optional<int> ChildProcess::try_wait() {
  if (reaped_) return status_;
  const DWORD r = WaitForSingleObject(win32::to_handle(handle_), 0);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  reaped_ = true;
  status_ = r == WAIT_OBJECT_0 ? exit_value(win32::to_handle(handle_)) : -1;
  return status_;
}

bool ChildProcess::request_termination(TerminationSignal signal) {
  if (reaped_) return false;
  if (WaitForSingleObject(win32::to_handle(handle_), 0) == WAIT_OBJECT_0) return false;
  return win32::send_termination(pid_, signal, own_group_);
}

namespace {

using NtProcessCall = LONG(NTAPI*)(HANDLE);

// NtSuspendProcess and NtResumeProcess are what debuggers use: the whole process at once, also
// the threads it starts meanwhile. ntdll is in every process; the calls are only not declared.
NtProcessCall ntdll_call(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr ? nullptr : reinterpret_cast<NtProcessCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

// Without them, each thread of the child by a snapshot (threads started after it stay running).
bool each_thread(std::uint32_t pid, bool suspend) {
  win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot.valid()) return false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  bool any = false;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    win32::UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (!thread.valid()) continue;
    const DWORD r = suspend ? SuspendThread(thread.get()) : ResumeThread(thread.get());
    any = any || r != static_cast<DWORD>(-1);
  }
  return any;
}

}  // namespace

bool ChildProcess::suspend() {
  if (reaped_ || WaitForSingleObject(win32::to_handle(handle_), 0) == WAIT_OBJECT_0) return false;
  static const NtProcessCall call = ntdll_call("NtSuspendProcess");
  if (call != nullptr) return call(win32::to_handle(handle_)) >= 0;
  return each_thread(pid_, true);
}

bool ChildProcess::resume() {
  if (reaped_ || WaitForSingleObject(win32::to_handle(handle_), 0) == WAIT_OBJECT_0) return false;
  static const NtProcessCall call = ntdll_call("NtResumeProcess");
  if (call != nullptr) return call(win32::to_handle(handle_)) >= 0;
  return each_thread(pid_, false);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const DWORD r = WaitForSingleObject(win32::to_handle(handle_), static_cast<DWORD>(timeout.count()));
  if (r == WAIT_TIMEOUT) return std::nullopt;
  reaped_ = true;
  status_ = r == WAIT_OBJECT_0 ? exit_value(win32::to_handle(handle_)) : -1;
  return status_;
}

bool ChildProcess::terminate_tree(bool force) {
  if (reaped_) return false;
  // The first, polite round has taskkill end the tree; a forced one after it only ends the
  // process, so the whole stop stays within its bounds.
  return win32::kill_process_tree(pid_, win32::to_handle(handle_), !force);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && !detached_) {
    TerminateProcess(win32::to_handle(handle_), 1);
    wait();
  }
  CloseHandle(win32::to_handle(handle_));
}

}  // namespace drovara::platform
