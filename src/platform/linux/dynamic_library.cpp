/*
 * Loads shared libraries and looks up symbols, either in one library or across the program. The
 * object owns its handle, so pointers from symbol must not be used after it is destroyed.
 */
#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

namespace drovara::platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path, OsError& error) {
  // RTLD_NOW makes unresolved functions fail here instead of at their first call. RTLD_LOCAL keeps
  // this load from adding the library's symbols to those program_symbol searches.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = OsError{-1, "cannot load " + path.string() + ": " + (why != nullptr ? why : "unknown error")};
    return nullptr;
  }
  std::unique_ptr<DynamicLibrary> lib(new DynamicLibrary());
  lib->handle_ = handle;
  return lib;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* DynamicLibrary::symbol(const std::string& name) const { return ::dlsym(handle_, name.c_str()); }

void* program_symbol(const std::string& name) { return ::dlsym(RTLD_DEFAULT, name.c_str()); }

}  // namespace drovara::platform
