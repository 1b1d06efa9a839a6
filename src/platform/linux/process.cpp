#include "platform/process.hpp"

#include <unistd.h>

namespace drovara::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace drovara::platform
