/*
 * Measures steady time from the instant captured at construction: 2.5 s after it, now() returns
 * 1002.5.
 */
#include "drive/loop_time.hpp"

namespace drovara::drive {

LoopClock::LoopClock(platform::Clock& clock) : clock_(&clock), start_(clock.steady_now()) {}

double LoopClock::now() const {
  const auto elapsed = clock_->steady_now() - start_;
  if (elapsed.count() <= 0) return kLoopTimeOrigin;
  return kLoopTimeOrigin + std::chrono::duration<double>(elapsed).count();
}

}  // namespace drovara::drive
