#include "platform/process_memory.hpp"

#include <windows.h>
// windows.h first: the two below need its types.
#include <psapi.h>
#include <tlhelp32.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

namespace {

// PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ: enough to read, nothing more.
constexpr DWORD kReadRights = 0x1010;

}  // namespace

std::unique_ptr<ProcessMemoryReader> ProcessMemoryReader::open(std::uint32_t pid, std::uint32_t& code) {
  HANDLE h = OpenProcess(kReadRights, FALSE, pid);
  if (h == nullptr) {
    code = GetLastError();
    return nullptr;
  }
  std::unique_ptr<ProcessMemoryReader> reader(new ProcessMemoryReader());
  reader->pid_ = pid;
  reader->handle_ = win32::from_handle(h);
  return reader;
}

ProcessMemoryReader::~ProcessMemoryReader() {
  if (handle_ != kNoNativeHandle && handle_ != 0) CloseHandle(win32::to_handle(handle_));
}

MemoryCopy ProcessMemoryReader::read(std::uint64_t address, std::span<std::uint8_t> into) const {
  MemoryCopy out;
  SIZE_T copied = 0;
  // The handle keeps the process object, so its id cannot pass to another process meanwhile.
  if (!ReadProcessMemory(win32::to_handle(handle_), reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(address)),
                         into.data(), into.size(), &copied)) {
    out.failed = true;
    out.code = GetLastError();  // a partial copy the system reports as failed lands here too
  }
  out.copied = copied;
  return out;
}

void ProcessMemoryReader::read_ranges(std::span<const MemoryRange> ranges, std::span<MemoryCopy> out) const {
  // The system has no call that copies several ranges at once.
  for (std::size_t i = 0; i < ranges.size(); ++i) out[i] = read(ranges[i].address, ranges[i].into);
}

ModuleBaseAnswer ProcessMemoryReader::main_module_base(std::span<const std::string_view>) const {
  const HANDLE process = win32::to_handle(handle_);
  const DWORD pid = pid_;
  return find_module_base(
      [process]() -> std::uint64_t {
        HMODULE first = nullptr;
        DWORD needed = 0;
        if (K32EnumProcessModules(process, &first, sizeof first, &needed) == 0 || needed < sizeof first) return 0;
        return reinterpret_cast<std::uintptr_t>(first);
      },
      [pid]() {
        ModuleSnapshotAttempt a;
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid);
        if (snap == nullptr || snap == INVALID_HANDLE_VALUE) {
          a.code = GetLastError();
          return a;
        }
        a.snapshot_valid = true;
        MODULEENTRY32W entry{};
        entry.dwSize = sizeof entry;
        a.first_module = Module32FirstW(snap, &entry) != 0;
        a.code = a.first_module ? 0 : GetLastError();
        if (a.first_module) a.base = reinterpret_cast<std::uintptr_t>(entry.modBaseAddr);
        CloseHandle(snap);
        return a;
      });
}

bool ProcessMemoryReader::still_running() const {
  DWORD code = 0;
  return GetExitCodeProcess(win32::to_handle(handle_), &code) && code == STILL_ACTIVE;
}

bool allow_memory_readers() { return true; }  // any process of the same user may already read

}  // namespace drovara::platform
