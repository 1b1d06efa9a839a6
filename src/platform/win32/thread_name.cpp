#include "platform/thread_name.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {
namespace {

thread_local std::string t_full_name;

// SetThreadDescription exists from Windows 10 1607 on; looked up so older systems still run.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFn set_thread_description() {
  static const auto fn = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel != nullptr
               ? reinterpret_cast<SetThreadDescriptionFn>(
                     reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
               : nullptr;
  }();
  return fn;
}

}  // namespace

// Windows keeps thread descriptions of any length.
std::string os_thread_name(std::string_view name) { return std::string(name); }

void set_current_thread_name(std::string_view name) {
  t_full_name.assign(name);
  if (auto fn = set_thread_description()) fn(GetCurrentThread(), win32::widen(name).c_str());
}

const std::string& current_thread_name() { return t_full_name; }

}  // namespace drovara::platform
