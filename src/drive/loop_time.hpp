#pragma once
// Loop time: every time stamp inside the controller is seconds since the controller's start
// instant plus 1000.0, so a stored 0.0 always means "long ago" and minus infinity means "never".

#include <limits>

#include "platform/clock.hpp"

namespace drovara::drive {

inline constexpr double kLoopTimeOrigin = 1000.0;
inline constexpr double kNever = -std::numeric_limits<double>::infinity();

class LoopClock {
 public:
  // Takes the start instant from `clock` now; the clock must outlive this object.
  explicit LoopClock(platform::Clock& clock);

  // The loop time of this moment; a steady reading before the start instant counts as the start.
  double now() const;
  platform::Clock& clock() const { return *clock_; }
  platform::Clock::SteadyTime start_instant() const { return start_; }

 private:
  platform::Clock* clock_;
  platform::Clock::SteadyTime start_;
};

}  // namespace drovara::drive
