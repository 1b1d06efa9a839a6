#pragma once
// Injected time. Code that measures timeouts, staleness or rates takes a Clock so tests run on
// virtual time (tests/support/virtual_clock.hpp) and never sleep for long.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace drovara::platform {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual WallTime wall_now() const = 0;
  virtual void sleep_until(SteadyTime deadline) = 0;
  void sleep_for(Duration d) { sleep_until(steady_now() + d); }

  // Waits on `cv` (with `lock` held on entry and exit) until `ready()` or the deadline passes.
  // Returns ready(). Anyone who changes what ready() reads notifies `cv`.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          SteadyTime deadline, const std::function<bool()>& ready) = 0;

  // Milliseconds of steady time since the clock's epoch (what GetTickCount64 gives on Windows).
  std::uint64_t steady_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_now().time_since_epoch()).count());
  }
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(SteadyTime deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) override;
};

// The process-wide real clock.
Clock& system_clock();

// A free-running high-resolution counter (what QueryPerformanceCounter gives on Windows): only
// differences and its unpredictability mean anything, not its unit.
std::uint64_t high_resolution_counter();

}  // namespace drovara::platform
