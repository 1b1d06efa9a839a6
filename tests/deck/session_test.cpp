// The session loop over a scripted connection: the registration, the end of the loop on each
// outcome of a read or write, the shutdown release and the refresh worker's timed wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "deck/websocket_client.hpp"
#include "deck_fixture.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::deck {
namespace {

using plugin::WsRead;

// Hands out the scripted reads in order (waiting up to the read timeout when there is none) and
// records every write; writes fail once `writes_allowed` is used up.
class ScriptedConnection final : public plugin::DeckConnection {
 public:
  ScriptedConnection(std::shared_ptr<util::Channel<WsRead>> reads, std::shared_ptr<SentMessages> written,
                     int writes_allowed)
      : reads_(std::move(reads)), written_(std::move(written)), writes_allowed_(writes_allowed) {}
  util::Status write_text(const std::string& text) override {
    // The budget is tested before it is lowered: with writes_allowed 1 the first write sees 1 and
    // passes, the second sees 0 and fails, and so do those after it. A failed write is not
    // recorded.
    if (writes_allowed_-- <= 0) return util::fail("Broken pipe");
    written_->push(text);
    return {};
  }
  WsRead read(std::chrono::milliseconds timeout) override {
    if (auto next = reads_->recv_for(timeout)) return *next;
    // A default WsRead has the kind timed_out, so an empty script looks to the session like a
    // quiet connection, not a closed one.
    return {};
  }

 private:
  std::shared_ptr<util::Channel<WsRead>> reads_;
  std::shared_ptr<SentMessages> written_;
  int writes_allowed_;
};

class SessionTest : public ::testing::Test {
 protected:
  // Runs a whole session on the calling thread and returns once it has ended, so the tests can
  // look at the calls and messages without further waiting. What the session should read is queued
  // beforehand, or the end is requested from another thread.
  util::Status run(int writes_allowed = 1000, const std::atomic<bool>* end_requested = nullptr) {
    auto handle = std::make_unique<service::ServiceHandle>(fake_, nullptr);
    BackendArgs args{1, "UUID-1", "registerPlugin", "{}"};
    return plugin::run_connected_session(std::make_unique<ScriptedConnection>(reads_, written_, writes_allowed), args,
                                         std::move(handle), end_requested);
  }
  void incoming(const std::string& text) { reads_->send({WsRead::Kind::text, text}); }

  std::shared_ptr<testing::FakeAutopilot> fake_ = std::make_shared<testing::FakeAutopilot>();
  // Shared with the connection, which the session owns and destroys: the fixture's own pointers
  // let a test fill the script before the run and read the record after it.
  std::shared_ptr<util::Channel<WsRead>> reads_ = std::make_shared<util::Channel<WsRead>>();
  std::shared_ptr<SentMessages> written_ = std::make_shared<SentMessages>();
  testing::LogCapture log_;
};

TEST_F(SessionTest, TheRegistrationGoesFirstAndEachEndOfTheLoopIsTold) {
  const struct {
    WsRead last;
    bool ok;
  } cases[] = {
      {{WsRead::Kind::closed, {}}, true},
      {{WsRead::Kind::failed, "Connection reset by peer"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ok);
    // Both cases use the same fake, so the "stop" of the first run must not count in the second.
    fake_->clear_calls();
    incoming(R"({"event":"willAppear","context":"k","action":"com.fenwardesoftware.drovara.camera"})");
    incoming(R"({"event":"keyDown","context":"k"})");
    // An ignored read must neither end the loop nor reach the controller; the read after it
    // decides the outcome.
    reads_->send({WsRead::Kind::ignored, {}});
    reads_->send(c.last);
    const util::Status ended = run();
    EXPECT_EQ(ended.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ended.error().message, "Connection reset by peer");
    }
    const auto sent = written_->take();
    ASSERT_FALSE(sent.empty());
    // Only the first message is compared, since the key that appears may cause others after it.
    EXPECT_EQ(sent.front(), R"({"event":"registerPlugin","uuid":"UUID-1"})");
    // Queued key events are still handled before the worker ends.
    EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"toggle_camera", "stop"}));
    // Every worker has let go of the state, and the handle was closed.
    EXPECT_EQ(fake_.use_count(), 1);
  }
  // Checked once after both cases: the single entry belongs to the failed read, so the clean close
  // logged no error.
  EXPECT_EQ(log_.messages(config::LogLevel::error), std::vector<std::string>{"ws error: Connection reset by peer"});
}

TEST_F(SessionTest, AWriteToABrokenConnectionEndsTheSessionNormally) {
  incoming(R"({"event":"willAppear","context":"m","action":"com.fenwardesoftware.drovara.markproblem"})");
  incoming(R"({"event":"keyDown","context":"m"})");
  // Only the registration leaves; the showOk finds the connection broken. No read ends the loop.
  const util::Status ended = run(1);
  // A failed write ends the session with success, unlike a failed read, which returns its error.
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(written_->take().size(), 1u);
  // The mark reaches the controller before its showOk is tried, so the broken connection does not
  // undo it, and the handle is still stopped.
  EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"mark_problem", "stop"}));
  EXPECT_TRUE(log_.messages(config::LogLevel::error).empty());
}

TEST_F(SessionTest, AnEndRequestedFromOutsideEndsTheLoopNormallyThroughTheWholeShutdown) {
  // With "hold" set, the button stays down until a keyUp. The script has none, so the release seen
  // below can only come from the shutdown.
  incoming(R"({"event":"willAppear","context":"h","action":"com.fenwardesoftware.drovara.button",)"
           R"("payload":{"settings":{"button":"horn","hold":true}}})");
  incoming(R"({"event":"keyDown","context":"h"})");
  std::atomic<bool> end_requested{false};
  std::thread requester([&] {
    // Waits for the press to reach the controller, as an earlier end could leave nothing held to
    // release. The wait is bounded at 5000 sleeps of 1 ms, after which the end is requested anyway
    // and the test fails instead of hanging.
    for (int i = 0; i < 5000 && fake_->calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    end_requested.store(true);
  });
  const util::Status ended = run(1000, &end_requested);
  requester.join();
  EXPECT_TRUE(ended.has_value());
  // The held horn let go, then the handle closed; no read error.
  EXPECT_EQ(fake_->calls(), (std::vector<std::string>{"hold horn true", "hold horn false", "stop"}));
  EXPECT_EQ(fake_.use_count(), 1);
  EXPECT_TRUE(log_.messages(config::LogLevel::error).empty());
}

class ShutdownReleaseTest : public DeckTest {};

TEST_F(ShutdownReleaseTest, EveryHeldOrPendingNameHasOneReleaseAttempt) {
  appear("a", "button");
  appear("b", "button");
  {
    std::lock_guard lock(state_->state_lock);
    // The horn is held by two keys and is pending as well, yet must be released once: the union of
    // the held and pending names is horn, light and flasher4way, hence three calls.
    state_->held["horn"] = {"a", "b"};
    state_->held["light"] = {"a"};
    state_->pending_releases = {"horn", "flasher4way"};
    state_->contexts.at("a").held_buttons = {"horn", "light"};
    state_->contexts.at("b").held_buttons = {"horn"};
  }
  // Refuses this one call, arguments included; the fake still records it, so it appears among the
  // attempts.
  fake_->refuse_call("hold light false", "game link lost");
  plugin::release_all_held(*state_);
  auto calls = fake_->calls();
  // Sorted because the order of the releases is not part of the check.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"hold flasher4way false", "hold horn false", "hold light false"}));
  EXPECT_EQ(log_.messages(config::LogLevel::warn),
            std::vector<std::string>{"could not release held light on shutdown: game link lost"});
  std::lock_guard lock(state_->state_lock);
  // The refused light becomes pending although it was only held before, while horn and flasher4way
  // leave the set once released.
  EXPECT_EQ(state_->pending_releases, std::set<std::string>{"light"});
  EXPECT_EQ(state_->held.count("horn"), 0u);
  // A key gives up a name only when its release succeeded: "a" loses the horn but keeps the light.
  EXPECT_EQ(state_->contexts.at("a").held_buttons, std::set<std::string>{"light"});
  EXPECT_TRUE(state_->contexts.at("b").held_buttons.empty());
}

TEST(RefreshWorker, APassFollowsEachWaitUntilTheStopFlag) {
  testing::VirtualClock clock;
  auto fake = std::make_shared<testing::FakeAutopilot>();
  auto state = std::make_shared<actions::BackendState>(fake, [](std::string) {}, false, clock);
  auto signal = std::make_shared<plugin::RefreshSignal>();
  std::atomic<int> passes{0};
  std::thread worker([&] { plugin::refresh_worker(signal, state, plugin::kRefreshInterval, [&](auto&) { ++passes; }); });
  // Nothing before the first 400 ms have passed.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // The worker must already be waiting on the clock here, or its 400 ms would be counted from a
  // later start. At 399 ms it is one short of the interval.
  clock.advance(std::chrono::milliseconds(399));
  // Real time, to give a worker that woke too early the chance to count a pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passes.load(), 0);
  clock.advance(std::chrono::milliseconds(1));
  for (int expected = 1; expected <= 3; ++expected) {
    for (int i = 0; i < 5000 && passes.load() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(passes.load(), expected);
    // The next wait starts after the pass: again a full interval.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // The advance to 400 ms brings pass 1, and the advances after passes 1 and 2 bring passes 2
    // and 3. After the third the clock stands still, leaving the worker in the middle of a wait.
    if (expected < 3) clock.advance(plugin::kRefreshInterval);
  }
  {
    // Setting the flag under the mutex keeps the worker from checking it, missing the notification
    // and then going to sleep.
    std::lock_guard lock(signal->mu);
    signal->stop = true;
  }
  signal->cv.notify_all();
  worker.join();
  // The stop cuts the fourth wait short without a further pass.
  EXPECT_EQ(passes.load(), 3);
}

}  // namespace
}  // namespace drovara::deck
