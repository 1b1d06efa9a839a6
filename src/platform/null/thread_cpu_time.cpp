#include "platform/thread_cpu_time.hpp"

namespace drovara::platform {

// No system to ask: a clock that never tells.
ThreadCpuClock ThreadCpuClock::of_current_thread() { return {}; }
void ThreadCpuClock::release(std::intptr_t) {}
std::optional<double> ThreadCpuClock::seconds() const { return std::nullopt; }

}  // namespace drovara::platform
