#include "platform/thread_cpu_time.hpp"

#include <pthread.h>
#include <time.h>

namespace drovara::platform {

ThreadCpuClock ThreadCpuClock::of_current_thread() {
  ThreadCpuClock clock;
  // The thread's own CPU clock by id, where CLOCK_THREAD_CPUTIME_ID would always name the reader.
  clockid_t id{};
  if (::pthread_getcpuclockid(::pthread_self(), &id) == 0) {
    clock.id_ = static_cast<std::intptr_t>(id);
    clock.valid_ = true;
  }
  return clock;
}

void ThreadCpuClock::release(std::intptr_t) {}  // a clock id holds nothing

std::optional<double> ThreadCpuClock::seconds() const {
  if (!valid_) return std::nullopt;
  timespec ts{};
  // An ended thread's clock is refused (EINVAL).
  if (::clock_gettime(static_cast<clockid_t>(id_), &ts) != 0) return std::nullopt;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace drovara::platform
