/*
 * Keeps steady and wall time as plain values under one mutex, which also guards the counts of
 * blocked and finished calls. Sleepers block on the clock's own condition variable, which is
 * notified when time advances or a count changes, so a test can wait for a thread to arrive,
 * advance, then wait for it to finish.
 */
#include "support/virtual_clock.hpp"

#include <thread>

namespace drovara::testing {

using namespace std::chrono;

VirtualClock::VirtualClock()
    : steady_(SteadyTime(hours(1000))), wall_(WallTime(sys_days(year(2026) / January / 1).time_since_epoch())) {}

platform::Clock::SteadyTime VirtualClock::steady_now() const {
  std::lock_guard lk(mu_);
  return steady_;
}

platform::Clock::WallTime VirtualClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

// A deadline already reached returns at once but still counts as a completed sleep.
void VirtualClock::sleep_until(SteadyTime deadline) {
  std::unique_lock lk(mu_);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return steady_ >= deadline; });
  --sleepers_;
  ++completed_sleeps_;
  cv_.notify_all();
}

// The caller holds `lock` on entry and on return. mu_ is released before ready() runs, so the
// predicate may itself read this clock.
bool VirtualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              SteadyTime deadline, const std::function<bool()>& ready) {
  {
    std::lock_guard lk(mu_);
    ++waiters_;
  }
  cv_.notify_all();
  bool result;
  while (true) {
    if (ready()) {
      result = true;
      break;
    }
    if (steady_now() >= deadline) {
      // Time may have advanced since the check above, so the predicate gets a last look at the
      // deadline.
      result = ready();
      break;
    }
    // advance() does not notify the caller's condition variable, hence the short real wait.
    cv.wait_for(lock, milliseconds(1));
  }
  {
    std::lock_guard lk(mu_);
    --waiters_;
    ++completed_waits_;
  }
  cv_.notify_all();
  return result;
}

void VirtualClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    steady_ += d;
    wall_ += duration_cast<system_clock::duration>(d);
  }
  cv_.notify_all();
}

void VirtualClock::set_wall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

int VirtualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool VirtualClock::wait_for_sleepers(int n, milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

long VirtualClock::completed_sleeps() const {
  std::lock_guard lk(mu_);
  return completed_sleeps_;
}

long VirtualClock::completed_waits() const {
  std::lock_guard lk(mu_);
  return completed_waits_;
}

int VirtualClock::waiters() const {
  std::lock_guard lk(mu_);
  return waiters_;
}

bool VirtualClock::wait_for_waiters(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return waiters_ >= n; });
}

}  // namespace drovara::testing
