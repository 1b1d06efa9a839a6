/*
 * Keeps one clock pointer and one zero for the whole process, both under a single mutex. A reading
 * fixes the zero if none is held and then returns 0; swapping the clock clears the zero.
 */
#include "world/speed_sign_clock.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/clock.hpp"

namespace drovara::world::speed_signs {

namespace {

struct SignClockState {
  std::mutex mu;
  const platform::Clock* clock = nullptr;  // null: the machine's steady clock
  std::optional<platform::Clock::SteadyTime> zero;
};

SignClockState& sign_clock_state() {
  static SignClockState state;
  return state;
}

}  // namespace

double speed_sign_clock_now() {
  SignClockState& s = sign_clock_state();
  std::lock_guard lock(s.mu);
  const platform::Clock& clock = s.clock ? *s.clock : platform::system_clock();
  const auto now = clock.steady_now();
  if (!s.zero) s.zero = now;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *s.zero).count();
  // Whole seconds and the remainder are converted apart: 2'500'000'000 ns gives 2 + 0.5 = 2.5 s.
  return static_cast<double>(elapsed / 1'000'000'000) + static_cast<double>(elapsed % 1'000'000'000) / 1e9;
}

void use_speed_sign_clock(const platform::Clock* clock) {
  SignClockState& s = sign_clock_state();
  std::lock_guard lock(s.mu);
  s.clock = clock;
  s.zero.reset();
}

}  // namespace drovara::world::speed_signs
