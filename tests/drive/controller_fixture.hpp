#pragma once
// Set-up shared by the controller tests: private configuration, tuning, journal and incident
// folders, a virtual clock, a scriptable game link and a control step that tests can steer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "drive/local_autopilot.hpp"
#include "drive/step_start.hpp"
#include "support/eventually.hpp"
#include "support/fake_game_link.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::drive::test {

namespace dt = drovara::testing;
using namespace std::chrono_literals;

// A control step with a known speed target that counts its calls and can throw.
class ScriptedControlStep final : public ControlStep {
 public:
  util::Status step(AutopilotState& state, const shm::TelemetrySnapshot&, double t, std::atomic<bool>&) override {
    ++steps;
    if (during_step) during_step();
    if (throw_in_step) throw std::runtime_error("injected failure");
    if (step_error) return util::fail(*step_error);
    state.step.outputs.last_output_at = t;
    return {};
  }
  std::optional<double> speed_target(AutopilotState&, const shm::TelemetrySnapshot&, double) override {
    return target;
  }
  void secure_parking_brake_after_drive(AutopilotState&, const shm::TelemetrySnapshot&, double) override {}
  void reset_drive() override {}

  std::atomic<int> steps{0};
  std::atomic<bool> throw_in_step{false};
  // Runs inside every step (on the loop thread, state lock held); set it under the state lock.
  std::function<void()> during_step;
  std::optional<std::string> step_error;
  std::optional<double> target = 20.0;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TARVOSSA_CONFIG", (dir.path() / "config.json").string());
    env.set("TARVOSSA_TUNING", (dir.path() / "tuning.json").string());
    env.set("APPDATA", dir.path().string());
    env.set("LOCALAPPDATA", dir.path().string());
    env.unset("DROVARA_PHYSICAL_GUARD");
    env.unset("DROVARA_STATIC_MESH_GUARD");
  }

  LocalAutopilot make(std::shared_ptr<shm::GameLink> game_link = nullptr) {
    DriveNeighbours n;
    n.control_step = step;
    return make_with(std::move(n), std::move(game_link));
  }
  LocalAutopilot make_with(DriveNeighbours neighbours, std::shared_ptr<shm::GameLink> game_link = nullptr) {
    LocalAutopilot::Options o;
    o.clock = &clock;
    o.link = game_link ? std::move(game_link) : link;
    o.neighbours = std::move(neighbours);
    return LocalAutopilot::create(std::move(o));
  }

  // Runs one tick on `frame` at loop time t (state lock held, as the loop does).
  util::Status tick(const LocalAutopilot& ap, const shm::TelemetrySnapshot& frame, double t) {
    return ap.with_state([&](AutopilotState& s) { return s.tick(frame, t, ap.shared()->engaged); });
  }
  // One loop cycle at loop time t.
  // One loop cycle as the loop runs it: the cycle under the state lock, then the file work it
  // asked served with the lock released and handed in (as the next cycle would first).
  void cycle(const LocalAutopilot& ap, double t) {
    AutopilotShared& sh = *ap.shared();
    autopilot::StepFileWork work;
    {
      const FileLineDeferral deferral(sh.event_log);
      std::lock_guard lock(sh.state_mu);
      AutopilotWorker::cycle(sh, t);
      work = autopilot::take_file_work(sh.state);
    }
    auto replies = autopilot::serve_file_work(work);
    std::lock_guard lock(sh.state_mu);
    autopilot::hand_in_replies(sh.state, std::move(replies));
  }
  std::string state_id(const LocalAutopilot& ap) {
    return ap.with_state([](AutopilotState& s) { return s.state_id; });
  }

  dt::TempDir dir;
  dt::ScopedEnv env;
  dt::VirtualClock clock;
  std::shared_ptr<dt::FakeGameLink> link = std::make_shared<dt::FakeGameLink>();
  std::shared_ptr<ScriptedControlStep> step = std::make_shared<ScriptedControlStep>();
};

using dt::eventually;

// Whether an event line carries exactly this message.
inline bool log_has(const LocalAutopilot& ap, const std::string& message) {
  for (const auto& line : ap.shared()->event_log->lines()) {
    if (line.size() > 9 && line.substr(9) == message) return true;
  }
  return false;
}

}  // namespace drovara::drive::test
