/*
 * Returns an error and leaves the buffer unwritten, so its bytes are not random.
 */
#include "platform/system_random.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::optional<OsError> fill_system_random(std::span<std::uint8_t>) { return null::unsupported("random source"); }

}  // namespace drovara::platform
