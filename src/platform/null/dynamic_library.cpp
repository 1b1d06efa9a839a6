/*
 * Loads no library: open() returns null with an error naming the path, and both symbol lookups
 * find nothing.
 */
#include "platform/dynamic_library.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& path, OsError& error) {
  error = null::unsupported("cannot load " + path.string());
  return nullptr;
}
DynamicLibrary::~DynamicLibrary() = default;
void* DynamicLibrary::symbol(const std::string&) const { return nullptr; }
void* program_symbol(const std::string&) { return nullptr; }

}  // namespace drovara::platform
