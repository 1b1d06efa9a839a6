#pragma once
// The process-wide speed-sign clock: seconds since its first reading on a monotonic clock. The
// sign worker stamps its results with it, the request ages them with it and the archive check
// buckets its verdicts by it; it is independent of the controller's tick time.

namespace drovara::platform {
class Clock;
}

namespace drovara::world::speed_signs {

// Seconds since the first reading (whole seconds plus nanoseconds / 1e9).
double speed_sign_clock_now();

// Puts another clock in place of the machine's steady clock for the whole process (tests run it
// on virtual time); null puts the machine's clock back. The next reading becomes the new zero.
// The clock must outlive its use.
void use_speed_sign_clock(const platform::Clock* clock);

}  // namespace drovara::world::speed_signs
