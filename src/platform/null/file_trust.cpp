#include "platform/file_trust.hpp"

namespace drovara::platform {

// Nothing can be inspected, so nothing is trusted.
bool writable_by_others(const std::filesystem::path&) { return true; }

}  // namespace drovara::platform
