/*
 * Checks when the control loop's thread starts, runs a cycle and ends, and what state a fresh
 * controller holds. Tests that step the loop do it by hand: they wait until its thread sleeps on
 * the virtual clock, advance that clock, then poll with eventually() for the effect. Waiting first
 * ties the advance to a sleeping loop, so the result does not hang on thread scheduling. The fake
 * link counts the calls that reach the game side.
 */
#include <gmock/gmock.h>

#include "controller_fixture.hpp"
#include "platform/env.hpp"
#include "platform/thread_name.hpp"
#include "support/log_capture.hpp"

namespace drovara::drive::test {
namespace {

TEST_F(ControllerTest, FirstLoopTimeIsJustAboveTheOrigin) {
  auto ap = make();
  EXPECT_EQ(ap.now(), 1000.0);
  clock.advance(5ms);
  // 1000.005 has no exact binary form, hence the tolerance; the origin itself, 1000.0, can be
  // compared exactly.
  EXPECT_NEAR(ap.now(), 1000.005, 1e-9);
}

TEST_F(ControllerTest, NewControllerWaitsForTheGame) {
  link->set_connected(false);
  auto ap = make();
  EXPECT_EQ(state_id(ap), "disconnected");
  EXPECT_FALSE(ap.engaged());
  EXPECT_FALSE(ap.loop_running());
  ap.with_state([](AutopilotState& s) {
    EXPECT_EQ(s.last_error, "");
    EXPECT_EQ(s.decisions.speed_source, "off");
    EXPECT_EQ(s.gps.status, "ARMED");
    EXPECT_EQ(s.step.outputs.steering_history, std::deque<double>{0.0});
    EXPECT_EQ(s.tick_state.tick_time, 1000.0);
    EXPECT_TRUE(s.tick_state.buttons_supported);
    EXPECT_EQ(s.identification.profile_source, "default");
  });
}

TEST_F(ControllerTest, AnUnavailableLinkMakesTheStateAnError) {
  auto ap = make(std::make_shared<shm::UnavailableLink>("game link could not be created"));
  EXPECT_EQ(state_id(ap), "error");
  ap.with_state([](AutopilotState& s) { EXPECT_EQ(s.last_error, "game link could not be created"); });
}

TEST_F(ControllerTest, TwoStartsLeaveOneLoopThread) {
  auto ap = make();
  ap.start();
  std::thread::id first;
  {
    std::lock_guard lock(ap.shared()->worker_mu);
    first = ap.shared()->loop_thread.get_id();
  }
  ap.start();
  std::lock_guard lock(ap.shared()->worker_mu);
  EXPECT_EQ(ap.shared()->loop_thread.get_id(), first);
  EXPECT_TRUE(ap.loop_running());
}

TEST_F(ControllerTest, DroppingOneCloneStopsNothingTheLastOneStopsAll) {
  // A weak pointer watches the shared block without keeping it alive. A shared_ptr here would
  // itself hold the block, and expired() could not become true.
  std::weak_ptr<AutopilotShared> block;
  {
    auto ap = make();
    block = ap.shared();
    ap.start();
    {
      auto clone = ap;  // NOLINT(performance-unnecessary-copy-initialization)
      EXPECT_TRUE(clone.loop_running());
    }
    EXPECT_TRUE(ap.loop_running());
    EXPECT_EQ(link->release_calls(), 0);
  }
  // The last handle released the controls and joined the loop; nothing holds the block now.
  EXPECT_GE(link->release_calls(), 1);
  EXPECT_TRUE(block.expired());
}

TEST_F(ControllerTest, StopDuringTheWaitEndsTheLoopWithoutAnotherCycle) {
  auto ap = make();
  ap.start();
  // Makes sure stop() meets a loop that is already waiting. The clock is not advanced, so the zero
  // cycles also show that the loop waits before its first cycle.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  ap.stop();
  EXPECT_FALSE(ap.loop_running());
  EXPECT_EQ(ap.cycles(), 0u);
  EXPECT_EQ(link->note_alive_calls(), 0);
}

TEST_F(ControllerTest, StartAfterStopRunsAgain) {
  auto ap = make();
  ap.start();
  ap.stop();
  ap.start();
  EXPECT_TRUE(ap.loop_running());
}

TEST_F(ControllerTest, LoopRunsOnVirtualTimeAndSignalsLivenessEveryCycle) {
  auto ap = make();
  ap.start();
  for (int i = 1; i <= 3; ++i) {
    // The loop must be asleep again before the next advance. At 20 Hz one period is 1/20 s = 50
    // ms, so three advances give three cycles and exactly three liveness calls.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(50ms);  // loop_hz 20
    ASSERT_TRUE(eventually([&] { return ap.cycles() >= static_cast<std::uint64_t>(i); }));
  }
  EXPECT_EQ(link->note_alive_calls(), 3);
  ap.stop();
}

// The rate is clamped first and then inverted: 1 becomes 5 and gives 1/5 = 0.2 s, 200 becomes 50
// and gives 0.02 s. NaN ends at the slow bound, 0.2 s.
TEST(LoopPeriod, LoopHzIsClampedToFiveToFifty) {
  EXPECT_DOUBLE_EQ(AutopilotWorker::period_s(1), 0.2);
  EXPECT_DOUBLE_EQ(AutopilotWorker::period_s(200), 0.02);
  EXPECT_DOUBLE_EQ(AutopilotWorker::period_s(20), 0.05);
  EXPECT_DOUBLE_EQ(AutopilotWorker::period_s(std::nan("")), 0.2);
}


// Records the name of the thread that calls step(). The loop writes it while the test thread polls
// seen(), so both take the mutex; an empty name means no step has run yet.
class NamingStep final : public ControlStep {
 public:
  util::Status step(AutopilotState&, const shm::TelemetrySnapshot&, double, std::atomic<bool>&) override {
    std::lock_guard lock(mu);
    name = platform::current_thread_name();
    return {};
  }
  std::optional<double> speed_target(AutopilotState&, const shm::TelemetrySnapshot&, double) override { return 10; }
  void secure_parking_brake_after_drive(AutopilotState&, const shm::TelemetrySnapshot&, double) override {}
  void reset_drive() override {}
  std::string seen() {
    std::lock_guard lock(mu);
    return name;
  }
  std::mutex mu;
  std::string name;
};

TEST_F(ControllerTest, TheLoopRunsOnItsNamedThread) {
  auto naming = std::make_shared<NamingStep>();
  DriveNeighbours n;
  n.control_step = naming;
  auto ap = make_with(n);
  // No start() is called here: engage() alone has to bring up the loop that the next line waits
  // for.
  ASSERT_TRUE(ap.engage());
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(50ms);
  ASSERT_TRUE(eventually([&] { return !naming->seen().empty(); }));
  EXPECT_EQ(naming->seen(), "ets2-autopilot");
  ap.stop();
}

// The loop asks for its priority once at its start and says at info level what it got, also
// when the system allowed nothing (as it does for most users on Linux).
TEST_F(ControllerTest, TheLoopSaysOnceWhatPriorityItRunsAt) {
  // Must exist before start(), because the line under test is logged as the loop begins.
  testing::LogCapture logs;
  auto ap = make();
  ap.start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    const auto done = ap.cycles();
    clock.advance(250ms);
    ASSERT_TRUE(eventually([&] { return ap.cycles() > done; }));
  }
  ap.stop();
  int said = 0;
  for (const auto& r : logs.records()) {
    // Keeps messages that begin with the text; find() returns npos when it is absent, which is
    // also not 0.
    if (r.message.find("autopilot loop thread runs at ") != 0) continue;
    ++said;
    EXPECT_EQ(r.level, config::LogLevel::info) << r.message;
    EXPECT_EQ(r.target, autopilot::kLogTarget);
  }
  EXPECT_EQ(said, 1);
}

TEST_F(ControllerTest, JournalMessagesReachTheEventLog) {
  auto ap = make();
  ASSERT_TRUE(tick(ap, dt::live_frame(1), 1000.0));
  ASSERT_TRUE(ap.engage());
  ap.with_state([](AutopilotState& s) {
    s.decisions.speed_source = "cruise";
    s.note_cruise_latched(20.0);
    EXPECT_TRUE(s.game_input.journal.owned.contains("cruise"));
  });
  bool found = false;
  for (const auto& line : ap.log()) found = found || line.find("Cruise control: Autopilot applied") != std::string::npos;
  EXPECT_TRUE(found);
  ap.stop();
}

}  // namespace
}  // namespace drovara::drive::test
