/*
 * Does the real clock's waiting through the standard library and holds the one instance the
 * process shares.
 */
#include "platform/clock.hpp"

#include <thread>

namespace drovara::platform {

void SystemClock::sleep_until(SteadyTime deadline) { std::this_thread::sleep_until(deadline); }

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             SteadyTime deadline, const std::function<bool()>& ready) {
  // The predicate form rechecks ready() after spurious wakeups and at the deadline.
  return cv.wait_until(lock, deadline, ready);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace drovara::platform
