/*
 * Offers no shared memory: open fills `error` and returns null, and the other members give fixed
 * answers that describe an absent section.
 */
#include "platform/shared_section.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

// No section can be opened, so no handle ever exists; the type is complete only for the
// unique_ptr's destructor.
struct SharedSection::Handle {
  std::string name;
};

SharedSection::SharedSection(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here, after Handle is defined, because destroying the unique_ptr needs the complete
// type.
SharedSection::~SharedSection() = default;

std::unique_ptr<SharedSection> SharedSection::open(std::string_view name, std::size_t, OsError& error) {
  error = null::unsupported("shared memory " + std::string(name));
  return nullptr;
}
// False means there was no name to remove, which holds because open never creates one.
bool SharedSection::remove(std::string_view) { return false; }
std::optional<std::string> section_object_name(std::string_view) { return std::nullopt; }
std::string section_open_failure_line(const OsError& error) { return error.message; }
bool SharedSection::existed() const { return false; }
std::uint8_t* SharedSection::data() const { return nullptr; }
std::size_t SharedSection::size() const { return 0; }
// Dereferences handle_ without a check, so unlike its neighbours it needs a non-null handle.
const std::string& SharedSection::name() const { return handle_->name; }
bool SharedSection::held_by(std::uint32_t) const { return false; }
bool SharedSection::still_named() const { return false; }
void SharedSection::close() {}

}  // namespace drovara::platform
