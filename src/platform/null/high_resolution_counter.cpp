#include "platform/clock.hpp"

namespace drovara::platform {

// The standard library's steady clock is no OS facility of ours to stub out.
std::uint64_t high_resolution_counter() {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace drovara::platform
