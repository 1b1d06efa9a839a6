#pragma once
// A clock that moves only when the test says so. Sleepers wake when advance() passes their
// deadline; condition-variable waits poll virtual time in 1 ms real steps.

#include <condition_variable>
#include <mutex>

#include "platform/clock.hpp"

namespace drovara::testing {

class VirtualClock final : public platform::Clock {
 public:
  // Steady time starts at an arbitrary non-zero point; wall time at 2026-01-01T00:00:00Z.
  VirtualClock();

  SteadyTime steady_now() const override;
  WallTime wall_now() const override;
  void sleep_until(SteadyTime deadline) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) override;

  void advance(Duration d);
  void set_wall(WallTime t);
  // Number of threads currently blocked in sleep_until.
  int sleepers() const;
  // Blocks (really) until at least n threads sleep on this clock, for at most `timeout`.
  bool wait_for_sleepers(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  // Number of threads currently inside wait_until, and the same kind of real wait for them.
  int waiters() const;
  bool wait_for_waiters(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  // How many sleep_until and wait_until calls have returned so far: a test that advanced time to
  // a sleeper's deadline waits for this count to grow before it looks at the sleeper's work.
  long completed_sleeps() const;
  long completed_waits() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SteadyTime steady_;
  WallTime wall_;
  int sleepers_ = 0;
  int waiters_ = 0;
  long completed_sleeps_ = 0;
  long completed_waits_ = 0;
};

}  // namespace drovara::testing
