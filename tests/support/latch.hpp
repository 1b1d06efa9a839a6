#pragma once
// A count-down latch for tests that hold a thread at a chosen point. The cross-built standard
// library's std::latch can miss its wake-up: under Wine a thread was seen waiting for ever on a
// latch already counted down to zero, which hung a whole test program. A mutex and a condition
// variable wake every waiter on every platform.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace drovara::testing {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}

  void count_down() {
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) --count_;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;
};

}  // namespace drovara::testing
