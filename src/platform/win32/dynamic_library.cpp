#include "platform/dynamic_library.hpp"

#include <windows.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path, OsError& error) {
  // The library's own folder is searched for its dependencies, not the working folder.
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  HMODULE module = LoadLibraryExW(absolute.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    const OsError e = last_os_error();
    error = OsError{e.code, "cannot load " + path.string() + ": " + e.message};
    return nullptr;
  }
  std::unique_ptr<DynamicLibrary> lib(new DynamicLibrary());
  lib->handle_ = module;
  return lib;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* DynamicLibrary::symbol(const std::string& name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
}

// The program's own export table (an executable that exports functions, as the stand-in game
// host does for its tick source).
void* program_symbol(const std::string& name) {
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), name.c_str()));
}

}  // namespace drovara::platform
