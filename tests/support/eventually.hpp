#pragma once
// Waiting in tests for work done on another thread: polls (really, in 1 ms steps) until the
// condition holds or the bounded limit passes.

#include <chrono>
#include <functional>
#include <thread>

namespace drovara::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace drovara::testing
