/*
 * Maps no memory: both factories return null with an error, and a write is refused the same way.
 */
#include "platform/fixed_mapping.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

// A fixed figure, not asked of the system; being a non-zero power of two, it still works for
// rounding and division.
std::uint64_t FixedMapping::page_size() { return 4096; }
std::unique_ptr<FixedMapping> FixedMapping::anonymous(std::uint64_t, std::uint64_t, OsError& error) {
  error = null::unsupported("fixed mapping");
  return nullptr;
}
std::unique_ptr<FixedMapping> FixedMapping::file(const std::filesystem::path& path, std::uint64_t, std::uint64_t,
                                                 OsError& error, std::uint64_t) {
  error = null::unsupported("mapping " + path.string());
  return nullptr;
}
bool FixedMapping::write(std::uint64_t, std::span<const std::uint8_t>, OsError& error) const {
  error = null::unsupported("fixed mapping");
  return false;
}
FixedMapping::~FixedMapping() = default;

}  // namespace drovara::platform
