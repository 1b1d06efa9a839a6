#pragma once
// The closed-loop tests' wait: read the loop every 100 ms until a reading satisfies `done`.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "closed_loop_rig.hpp"

namespace drovara::tools::test {

// Reads until `done` holds for a reading, for at most `bound`; `each` sees every reading and
// `last` keeps the latest. A program of the loop that ended fails the test.
inline bool read_loop_until(ClosedLoopRig& rig, LoopReading& last, std::chrono::seconds bound,
                            const std::function<bool(const LoopReading&)>& done,
                            const std::function<void(const LoopReading&)>& each = {}) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (!rig.running()) {
      ADD_FAILURE() << "a program of the loop ended; see " << rig.work_dir();
      return false;
    }
    if (auto r = rig.read()) {
      last = *r;
      if (each) each(last);
      if (done(last)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace drovara::tools::test
