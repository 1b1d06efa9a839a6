#pragma once
// Loading a shared library at run time and finding its exported functions (dlopen on Linux,
// LoadLibraryW on Windows).

#include <filesystem>
#include <memory>
#include <string>

#include "platform/os_error.hpp"

namespace drovara::platform {

class DynamicLibrary {
 public:
  // Loads the library with its symbols kept to itself. Returns null and fills `error` on failure.
  static std::unique_ptr<DynamicLibrary> open(const std::filesystem::path& path, OsError& error);

  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of an exported symbol of this library, or null when it exports none by that name.
  void* symbol(const std::string& name) const;

  template <class Fn>
  Fn function(const std::string& name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

 private:
  DynamicLibrary() = default;
  void* handle_ = nullptr;
};

// A symbol exported by the running program itself (or a library loaded into its global scope),
// or null.
void* program_symbol(const std::string& name);

}  // namespace drovara::platform
