#include "platform/process_handle.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/process_tree.hpp"
#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::unique_ptr<ProcessHandle> ProcessHandle::open(std::uint32_t pid, OsError& error) {
  const std::string what = "cannot open process " + std::to_string(pid);
  if (pid == 0) {
    error = OsError{ERROR_INVALID_PARAMETER, what + ": " + os_error_text(ERROR_INVALID_PARAMETER)};
    return nullptr;
  }
  constexpr DWORD kQuery = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
  HANDLE h = OpenProcess(kQuery | PROCESS_TERMINATE, FALSE, pid);
  // One we may look at but not end is still worth identifying.
  if (h == nullptr) h = OpenProcess(kQuery, FALSE, pid);
  if (h == nullptr) {
    error = win32::last_error(what);
    return nullptr;
  }
  return std::unique_ptr<ProcessHandle>(new ProcessHandle(pid, win32::from_handle(h)));
}

ProcessHandle::~ProcessHandle() { CloseHandle(win32::to_handle(handle_)); }

bool ProcessHandle::running() const { return WaitForSingleObject(win32::to_handle(handle_), 0) == WAIT_TIMEOUT; }

namespace {

// ProcessCommandLineInformation (Windows 8.1 and later): the command line as a UNICODE_STRING.
constexpr int kProcessCommandLineInformation = 60;
using QueryInformationProcess = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);

std::optional<std::wstring> command_line_of(HANDLE process) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  const auto query = reinterpret_cast<QueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (query == nullptr) return std::nullopt;
  ULONG needed = 0;
  (void)query(process, kProcessCommandLineInformation, nullptr, 0, &needed);
  if (needed < sizeof(UNICODE_STRING) || needed > (1u << 20)) return std::nullopt;
  std::vector<unsigned char> buffer(needed);
  if (query(process, kProcessCommandLineInformation, buffer.data(), needed, &needed) < 0) return std::nullopt;
  UNICODE_STRING text{};
  std::memcpy(&text, buffer.data(), sizeof text);
  if (text.Buffer == nullptr) return std::wstring();
  return std::wstring(text.Buffer, text.Length / sizeof(wchar_t));
}

}  // namespace

std::optional<ProcessIdentity> ProcessHandle::identity() const {
  HANDLE process = win32::to_handle(handle_);
  if (!running()) return std::nullopt;
  ProcessIdentity identity;
  std::vector<wchar_t> name(32768);
  DWORD size = static_cast<DWORD>(name.size());
  if (QueryFullProcessImageNameW(process, 0, name.data(), &size)) {
    identity.executable = std::filesystem::path(std::wstring(name.data(), size));
  }
  const auto line = command_line_of(process);
  if (!line || line->empty()) return std::nullopt;
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(line->c_str(), &count);
  if (words == nullptr) return std::nullopt;
  for (int i = 0; i < count; ++i) identity.command_line.push_back(win32::narrow(words[i]));
  LocalFree(words);
  if (identity.command_line.empty()) return std::nullopt;
  return identity;
}

bool ProcessHandle::terminate_tree(bool) {
  if (!running()) return false;
  return win32::kill_process_tree(pid_, win32::to_handle(handle_));
}

bool ProcessHandle::wait_for(std::chrono::milliseconds timeout) const {
  return WaitForSingleObject(win32::to_handle(handle_), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

}  // namespace drovara::platform
