#include "platform/shared_section.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::unique_ptr<SharedSection> SharedSection::open(std::string_view name, std::size_t, OsError& error) {
  error = null::unsupported("shared memory " + std::string(name));
  return nullptr;
}
void SharedSection::close() {}
SharedSection::~SharedSection() = default;

std::optional<std::string> posix_section_name(std::string_view) { return std::nullopt; }

}  // namespace drovara::platform
