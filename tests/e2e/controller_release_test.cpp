// The headless controller lets go of the simulated truck the way a driver expects: a controller
// that was frozen (and overruled by the plug-in meanwhile) does not take the truck back when it
// runs on, and Ctrl+C gives the game's cruise control back before the program ends. Bounds are
// generous: the programs run in real time on a machine that may be loaded.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "closed_loop_rig.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::tools {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kNotBuiltYet = "the in-process controller is not available in this build yet";

class ControllerRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ClosedLoopRig::start({DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH},
                                        dir.path() / "loop");
    if (!started && started.error().message.find(kNotBuiltYet) != std::string::npos) {
      GTEST_SKIP() << "this build has no in-process controller to host";
    }
    ASSERT_TRUE(started) << started.error().message;
    rig = std::move(*started);
  }
  void TearDown() override {
    if (rig) rig->stop();
  }

  // Polls `read` every 50 ms until `done` holds for a reading, for at most `bound`; `each` sees
  // every reading. The last reading is kept in `last`.
  bool wait_for(std::chrono::milliseconds bound, const std::function<util::Result<LoopReading>()>& read,
                const std::function<bool(const LoopReading&)>& done,
                const std::function<void(const LoopReading&)>& each = {}) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (auto r = read()) {
        last = *r;
        if (each) each(last);
        if (done(last)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::function<util::Result<LoopReading>()> whole() {
    return [this] { return rig->read(); };
  }
  std::function<util::Result<LoopReading>()> truck() {
    return [this] { return rig->read_truck(); };
  }
  std::string describe() const {
    return "speed " + std::to_string(last.speed_kmh) + " km/h, throttle " + std::to_string(last.throttle) +
           ", cruise " + std::to_string(last.cruise_kmh) + " km/h, engaged " + (last.engaged ? "yes" : "no") +
           ", state " + last.assistance + "; see " + rig->work_dir().string();
  }

  testing::TempDir dir;
  std::unique_ptr<ClosedLoopRig> rig;
  LoopReading last;
};

TEST_F(ControllerRelease, AFrozenControllerDoesNotTakeTheTruckBackWhenItRunsOn) {
  // Below the cruise control's minimum speed, so the controller itself holds the throttle.
  ASSERT_TRUE(rig->drive_at(25.0));
  ASSERT_TRUE(wait_for(60s, whole(), [](const LoopReading& r) { return r.engaged && r.throttle > 0.05; }))
      << describe();

  ASSERT_TRUE(rig->controller_process().suspend());
  // The plug-in neutralises the silent controller after its 2 s heartbeat window; a little more
  // makes sure the frozen loop overstays that window.
  const bool neutralised = wait_for(20s, truck(), [](const LoopReading& r) { return r.throttle == 0.0; });
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(rig->controller_process().resume());
  ASSERT_TRUE(neutralised) << describe();

  // Running again, it leaves the truck to the driver and says so.
  double throttle_high = 0;
  wait_for(3s, truck(), [](const LoopReading&) { return false; },
           [&](const LoopReading& r) { throttle_high = std::max(throttle_high, static_cast<double>(r.throttle)); });
  EXPECT_EQ(throttle_high, 0.0) << describe();
  ASSERT_TRUE(wait_for(20s, whole(), [](const LoopReading& r) { return !r.engaged; })) << describe();
  const util::Json status = rig->controller().status();
  EXPECT_EQ(status["assistance"]["requires_engage"], true) << status.dump();
  int stall_lines = 0;
  for (const auto& line : rig->controller().log()) {
    stall_lines += line.find("Autopilot stalled — controls released; engage again") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(stall_lines, 1);

  // Only a new engage drives again.
  ASSERT_TRUE(rig->controller().engage());
  EXPECT_TRUE(wait_for(30s, truck(), [](const LoopReading& r) { return r.throttle > 0.05; })) << describe();
}

// A game restarted under the engaged controller is a new drive: from the new game's own inputs,
// nothing of the controller reaches it until the driver engages again, whether the game died or
// was quit, and whether it came back at once or after a while.
TEST_F(ControllerRelease, ARestartedGameIsNotDrivenUntilTheDriverEngagesAgain) {
  struct Restart {
    ClosedLoopRig::GameEnd how;
    std::chrono::milliseconds gap;
  };
  constexpr std::string_view kFirstInput = "first input at frame";
  ASSERT_TRUE(rig->drive_at(25.0));  // below the cruise control's minimum: the controller holds the throttle
  for (const Restart restart : {Restart{ClosedLoopRig::GameEnd::kill, 300ms}, Restart{ClosedLoopRig::GameEnd::quit, 2s}}) {
    SCOPED_TRACE(restart.how == ClosedLoopRig::GameEnd::kill ? "killed" : "quit");
    ASSERT_TRUE(wait_for(60s, whole(), [](const LoopReading& r) { return r.engaged && r.throttle > 0.05; }))
        << describe();

    auto output = rig->restart_game(restart.how, restart.gap);
    ASSERT_TRUE(output) << output.error().message;
    const auto new_game_said = [&] { return testing::read_file(*output); };
    const auto said_engage_again = [&] {
      int lines = 0;
      for (const auto& line : rig->controller().log()) {
        lines += line.find("Game session changed — engage again") != std::string::npos ? 1 : 0;
      }
      return lines;
    };
    const int said_before = said_engage_again();
    ASSERT_TRUE(wait_for(60s, whole(), [&](const LoopReading& r) { return !r.engaged && said_engage_again() > said_before; }))
        << describe();
    const util::Json status = rig->controller().status();
    EXPECT_EQ(status["assistance"]["requires_engage"], true) << status.dump();
    // A while of the new game with the controller looking on, then the new game's inputs.
    wait_for(3s, whole(), [](const LoopReading&) { return false; });
    EXPECT_EQ(new_game_said().find(kFirstInput), std::string::npos) << new_game_said();
    EXPECT_FALSE(last.engaged) << describe();

    ASSERT_TRUE(rig->controller().engage());
    EXPECT_TRUE(wait_for(60s, truck(), [&](const LoopReading&) { return new_game_said().find(kFirstInput) != std::string::npos; }))
        << describe();
  }
}

TEST_F(ControllerRelease, CtrlCSwitchesTheGamesCruiseControlOffBeforeTheProgramEnds) {
  ASSERT_TRUE(rig->drive_at(60.0));
  ASSERT_TRUE(wait_for(120s, whole(), [](const LoopReading& r) { return r.engaged && r.cruise_kmh > 0; }))
      << describe();

  platform::ChildProcess& controller = rig->controller_process();
  ASSERT_TRUE(controller.request_termination(platform::TerminationSignal::interrupt));
  std::optional<int> exit_code;
  for (auto end = std::chrono::steady_clock::now() + 60s; !exit_code && std::chrono::steady_clock::now() < end;) {
    exit_code = controller.try_wait();
    if (!exit_code) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(exit_code) << "the controller did not end after Ctrl+C; see " << rig->work_dir();
  EXPECT_EQ(*exit_code, 0);

  // Already off when the program has ended, and it stays off.
  ASSERT_TRUE(wait_for(1s, truck(), [](const LoopReading&) { return true; }));
  EXPECT_EQ(last.cruise_kmh, 0.0) << describe();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(wait_for(1s, truck(), [](const LoopReading&) { return true; }));
  EXPECT_EQ(last.cruise_kmh, 0.0) << describe();

  // The journal has nothing left to give back.
  const auto journal_path = rig->work_dir() / "config.interventions.json";
  if (std::filesystem::exists(journal_path)) {
    auto journal = util::parse_json(testing::read_file(journal_path));
    ASSERT_TRUE(journal) << testing::read_file(journal_path);
    EXPECT_TRUE(journal->value("cleanup", util::Json::object()).empty()) << journal->dump();
    EXPECT_TRUE(journal->value("owned", util::Json::object()).empty()) << journal->dump();
  }
}

}  // namespace
}  // namespace drovara::tools
