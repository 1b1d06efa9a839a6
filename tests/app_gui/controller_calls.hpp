#pragma once
// What the window sent the stand-in controller: the window's commands arrive on their own
// threads, so a test waits a bounded while for them.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "support/fake_autopilot.hpp"

namespace drovara::app::gui_test {

inline std::size_t count_calls(testing::FakeAutopilot& fake, const std::string& call) {
  const auto calls = fake.calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

inline bool has_call(testing::FakeAutopilot& fake, const std::string& call) { return count_calls(fake, call) > 0; }

// True once `call` was made at least `times` times, within 10 s.
inline bool eventually_called(testing::FakeAutopilot& fake, const std::string& call, std::size_t times) {
  for (int i = 0; i < 500; ++i) {
    if (count_calls(fake, call) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace drovara::app::gui_test
