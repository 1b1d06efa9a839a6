#pragma once
// A controller state for running one control-step section on hand-made frames: a scriptable game
// link that records the buttons, an event log on a virtual clock and a frame with every channel
// present and every truck flag off.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drive/autopilot_state.hpp"
#include "law_rig.hpp"
#include "support/fake_game_link.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::drive::test {

struct SectionRig {
  testing::VirtualClock clock;
  std::shared_ptr<testing::FakeGameLink> link = std::make_shared<testing::FakeGameLink>();
  AutopilotState state;
  shm::TelemetrySnapshot frame = testing::live_frame();

  SectionRig() {
    state.link = link;
    state.event_log = std::make_shared<EventLog>(clock);
    frame.speed_ms = 0.0f;
  }

  // Names of the buttons pressed down so far, in order.
  std::vector<std::string> presses() const {
    std::vector<std::string> out;
    for (const auto& [name, down] : link->buttons_written()) {
      if (down) out.push_back(name);
    }
    return out;
  }
  // Event texts so far, without their time of day.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& line : state.event_log->lines()) out.push_back(line.size() > 9 ? line.substr(9) : line);
    return out;
  }
  // Lets go of every held input, as the tick does once their hold time has passed.
  void release_held() { state.game_input.held_inputs.clear(); }
};

}  // namespace drovara::drive::test
