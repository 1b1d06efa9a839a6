#pragma once
// A controller state wired for running the control step directly: a scriptable game link, a
// virtual clock, and tuning, rig and tuner files in a private folder.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "config/tuning_file.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/control_step.hpp"
#include "drive/step_start.hpp"
#include "support/fake_game_link.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::drive::test {

namespace dt = drovara::testing;

class StepTest : public ::testing::Test {
 protected:
  StepTest() {
    env.set("TARVOSSA_RIG_METADATA", rig_path().string());
    env.set("TARVOSSA_TUNING", (dir.path() / "tuning.json").string());
    state.engagement.engaged = true;
    state.link = link;
    state.event_log = std::make_shared<EventLog>(clock);
    state.live_tuning = config::open_live_tuning(dir.path() / "tuning.json");
    state.tuning = state.live_tuning.active;
    state.tick_state.incidents = std::make_unique<config::IncidentRecorder>();
  }

  // A frame without a game process: nothing is read again and no rig file is looked for.
  static shm::TelemetrySnapshot frame(std::uint32_t n = 1) {
    auto f = dt::live_frame(n);
    f.game_process_id = 0;
    return f;
  }

  util::Status run(const shm::TelemetrySnapshot& f, double t) { return step.step(state, f, t, engaged); }
  // What the loop does after each step with the state lock released: serves the file work the
  // step asked for and hands the replies in.
  void serve_files() {
    autopilot::hand_in_replies(state, autopilot::serve_file_work(autopilot::take_file_work(state)));
  }
  util::Status run_served(const shm::TelemetrySnapshot& f, double t) {
    auto ran = run(f, t);
    serve_files();
    return ran;
  }

  std::filesystem::path rig_path() const { return dir.path() / "rig-eut2.json"; }

  dt::TempDir dir;
  dt::ScopedEnv env;
  dt::VirtualClock clock;
  std::shared_ptr<dt::FakeGameLink> link = std::make_shared<dt::FakeGameLink>();
  AutopilotState state;
  AutopilotControlStep step{clock};
  SectionMemory memory;  // for the parts of the step that tests run on their own
  std::atomic<bool> engaged{true};  // mirrors state.engaged, set in the constructor
};

}  // namespace drovara::drive::test
