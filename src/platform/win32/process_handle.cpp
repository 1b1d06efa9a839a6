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
  // The fuller rights read the command line where the system has no call for it.
  HANDLE h = OpenProcess(kQuery | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (h == nullptr) h = OpenProcess(kQuery | PROCESS_TERMINATE, FALSE, pid);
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
  // Asked with room to spare first: not every implementation reports the size it needs.
  std::vector<unsigned char> buffer(64 * 1024);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(process, kProcessCommandLineInformation, buffer.data(),
                              static_cast<ULONG>(buffer.size()), &needed);
    if (status >= 0) break;
    if (attempt == 1 || needed <= buffer.size() || needed > (1u << 20)) return std::nullopt;
    buffer.resize(needed);
  }
  UNICODE_STRING text{};
  std::memcpy(&text, buffer.data(), sizeof text);
  if (text.Buffer == nullptr) return std::wstring();
  return std::wstring(text.Buffer, text.Length / sizeof(wchar_t));
}

// Where that class is missing (older systems, Wine): the command line from the process's own
// parameter block, which needs a handle with PROCESS_VM_READ.
std::optional<std::wstring> command_line_from_peb(HANDLE process) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  const auto query = reinterpret_cast<QueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (query == nullptr) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  if (query(process, 0 /* ProcessBasicInformation */, &basic, sizeof basic, &got) < 0 || basic.PebBaseAddress == nullptr)
    return std::nullopt;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &read) || peb.ProcessParameters == nullptr ||
      !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, &read))
    return std::nullopt;
  const UNICODE_STRING& text = parameters.CommandLine;
  if (text.Buffer == nullptr || text.Length == 0 || text.Length > 65534) return std::nullopt;
  std::wstring line(text.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, text.Buffer, line.data(), text.Length, &read) || read != text.Length)
    return std::nullopt;
  return line;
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
  auto line = command_line_of(process);
  if (!line || line->empty()) line = command_line_from_peb(process);
  if (!line || line->empty()) return std::nullopt;
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(line->c_str(), &count);
  if (words == nullptr) return std::nullopt;
  for (int i = 0; i < count; ++i) identity.command_line.push_back(win32::narrow(words[i]));
  LocalFree(words);
  if (identity.command_line.empty()) return std::nullopt;
  return identity;
}

bool ProcessHandle::terminate_tree(bool force) {
  if (!running()) return false;
  // The first, polite round has taskkill end the tree; a forced one after it only ends the
  // process, so the whole stop stays within its bounds.
  return win32::kill_process_tree(pid_, win32::to_handle(handle_), !force);
}

bool ProcessHandle::wait_for(std::chrono::milliseconds timeout) const {
  return WaitForSingleObject(win32::to_handle(handle_), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

}  // namespace drovara::platform
