/*
 * Runs status_poller_loop on a real thread, with its status call, telemetry link and clock
 * replaced by scripted ones, and checks the snapshots it publishes. The fixture fills the
 * PollerState, start() launches the thread, and cycles() moves virtual time one sleep at a time. A
 * test body therefore looks at results while the poller is parked in its sleep. LinkScript and the
 * status fields are shared with that thread, so both sides take a mutex to reach them.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "app/control_center/status_poller.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using util::Json;

// The link's script: what creating, connecting and reading give, and what was asked.
struct LinkScript {
  // Guards the fields below: the poller thread uses them through ScriptedLink while a test body
  // changes or reads them.
  std::mutex mu;
  std::deque<bool> creations;  // true: created; empty: created
  bool connected = false;
  bool connect_succeeds = true;
  // An entry overrides `connected` for one read, so {true, false, true} makes the second read fail
  // on a link that is still connected.
  std::deque<bool> reads;  // true: a frame; empty: a frame when connected
  int connects = 0;
  int disconnects = 0;
  float speed = 12.5f;
};

// The poller owns the link, but the script is shared, so a test can still steer and count after
// handing the link over.
class ScriptedLink final : public TelemetrySource {
 public:
  explicit ScriptedLink(std::shared_ptr<LinkScript> script) : script_(std::move(script)) {}
  util::Status connect() override {
    std::lock_guard lock(script_->mu);
    // Counted before the outcome is decided, so refused attempts are in the total too.
    ++script_->connects;
    if (!script_->connect_succeeds) return util::fail("plug-in not active");
    script_->connected = true;
    return {};
  }
  bool is_connected() override {
    std::lock_guard lock(script_->mu);
    return script_->connected;
  }
  util::Result<shm::TelemetrySnapshot> read() override {
    std::lock_guard lock(script_->mu);
    bool ok = script_->connected;
    if (!script_->reads.empty()) {
      ok = script_->reads.front();
      script_->reads.pop_front();
    }
    if (!ok) return util::fail("telemetry seqlock never settled - plugin wedged?");
    shm::TelemetrySnapshot frame{};
    frame.speed_ms = script_->speed;
    return frame;
  }
  void disconnect() override {
    std::lock_guard lock(script_->mu);
    ++script_->disconnects;
    script_->connected = false;
  }

 private:
  std::shared_ptr<LinkScript> script_;
};

class PollerTest : public ::testing::Test {
 protected:
  PollerTest() {
    state_.stop = std::make_shared<std::atomic<bool>>(false);
    // Starts with no telemetry and an empty status object, so telemetry seen later must have been
    // published by the loop.
    state_.snapshot = std::make_shared<SharedSnapshot>(PollerSnapshot{std::nullopt, std::make_shared<const Json>(Json::object())});
    state_.clock = &clock_;
    state_.read_status = [this]() -> util::Result<std::shared_ptr<const Json>> {
      std::lock_guard lock(status_mu_);
      // Counts failing calls as well. The count doubles as the vehicle revision, which ties a
      // published status to the call that made it: revision 1 is the first.
      ++status_calls_;
      if (status_error_) return util::fail(*status_error_);
      return std::make_shared<const Json>(Json{{"engaged", true}, {"vehicle", Json{{"revision", status_calls_}}}});
    };
    state_.request_redraw = [this] { redraws_.fetch_add(1); };
    state_.make_link = [this](const std::optional<std::string>& game) -> util::Result<std::unique_ptr<TelemetrySource>> {
      EXPECT_EQ(game, std::optional<std::string>("ats"));
      std::lock_guard lock(script_->mu);
      bool ok = true;
      if (!script_->creations.empty()) {
        ok = script_->creations.front();
        script_->creations.pop_front();
      }
      if (!ok) return util::fail("game must be eut2, ats, or None");
      return std::unique_ptr<TelemetrySource>(std::make_unique<ScriptedLink>(script_));
    };
    state_.game = "ats";
  }
  // A test that leaves early on a failed ASSERT still ends its thread here; destroying a joinable
  // std::thread would terminate the process.
  ~PollerTest() override { stop(); }

  void start() {
    thread_ = std::thread([this] { status_poller_loop(state_); });
  }
  // Lets the poller finish `n` more cycles: each ends in its 85 ms sleep.
  void cycles(int n) {
    for (int i = 0; i < n; ++i) {
      // The first cycle needs no wake-up, since the new thread runs up to its first sleep unaided.
      // Later ones advance the clock and spin until that sleep is counted as completed; otherwise
      // the wait below could be satisfied by the old sleep.
      if (started_) {
        const long done = clock_.completed_sleeps();
        clock_.advance(kPollerSleep);
        while (clock_.completed_sleeps() == done) std::this_thread::yield();
      }
      started_ = true;
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
    }
  }
  void stop() {
    // Makes a second call harmless: a test may stop the poller itself, and the destructor then
    // calls this again.
    if (!thread_.joinable()) return;
    // The flag goes up before the clock moves. In the other order the loop could wake, miss the
    // flag and sleep again with nobody left to advance time, and the join would hang.
    state_.stop->store(true);
    clock_.advance(kPollerSleep);
    thread_.join();
  }
  int status_calls() {
    std::lock_guard lock(status_mu_);
    return status_calls_;
  }
  void fail_status(std::optional<std::string> error) {
    std::lock_guard lock(status_mu_);
    status_error_ = std::move(error);
  }

  testing::VirtualClock clock_;
  std::shared_ptr<LinkScript> script_ = std::make_shared<LinkScript>();
  PollerState state_;
  std::thread thread_;
  bool started_ = false;
  std::mutex status_mu_;
  int status_calls_ = 0;
  std::optional<std::string> status_error_;
  std::atomic<int> redraws_{0};
};

TEST_F(PollerTest, AFailedStatusIsPublishedAsTheExactSubstituteObject) {
  fail_status("connection to 127.0.0.1:48652 lost");
  start();
  cycles(1);
  const PollerSnapshot snapshot = state_.snapshot->copy();
  EXPECT_EQ(util::dump_compact(*snapshot.status),
            R"({"assistance":{"message":"connection to 127.0.0.1:48652 lost","ready":false,"state":"error"},)"
            R"("controller_available":false})");
  ASSERT_TRUE(snapshot.telemetry.has_value());
  EXPECT_EQ(snapshot.telemetry->speed_ms, 12.5f);
  EXPECT_EQ(redraws_.load(), 1);
}

TEST_F(PollerTest, ALinkThatCannotBeMadeIsRetriedEachCycleAndALostLinkReconnects) {
  script_->creations = {false, false, true};  // at start, cycle 1, cycle 2
  start();
  cycles(1);
  EXPECT_FALSE(state_.snapshot->copy().telemetry.has_value());
  EXPECT_EQ(util::dump_compact(*state_.snapshot->copy().status), R"({"engaged":true,"vehicle":{"revision":1}})");
  cycles(1);
  EXPECT_TRUE(state_.snapshot->copy().telemetry.has_value());
  {
    std::lock_guard lock(script_->mu);
    EXPECT_EQ(script_->connects, 1);
    // Both flags change while the poller sleeps, so the next cycle finds the link down and its
    // reconnect refused.
    script_->connected = false;  // the game went away
    script_->connect_succeeds = false;
  }
  cycles(1);
  EXPECT_FALSE(state_.snapshot->copy().telemetry.has_value());
  {
    std::lock_guard lock(script_->mu);
    script_->connect_succeeds = true;  // and came back
  }
  cycles(1);
  EXPECT_TRUE(state_.snapshot->copy().telemetry.has_value());
  std::lock_guard lock(script_->mu);
  // One connect in cycle 2, a refused one in cycle 3 and a good one in cycle 4. Cycle 1 had no
  // link to connect.
  EXPECT_EQ(script_->connects, 3);
}

TEST_F(PollerTest, AFailedReadLeavesTheCycleWithoutTelemetryAndTheNextGoodReadRestoresIt) {
  script_->reads = {true, false, true};
  start();
  cycles(1);
  EXPECT_TRUE(state_.snapshot->copy().telemetry.has_value());
  cycles(1);
  EXPECT_FALSE(state_.snapshot->copy().telemetry.has_value());
  cycles(1);
  EXPECT_TRUE(state_.snapshot->copy().telemetry.has_value());
}

TEST_F(PollerTest, AStopDuringTheSleepEndsTheThreadWithoutAnotherStatusCallAndDisconnects) {
  start();
  cycles(2);
  EXPECT_EQ(status_calls(), 2);
  stop();
  EXPECT_EQ(status_calls(), 2);
  std::lock_guard lock(script_->mu);
  EXPECT_EQ(script_->disconnects, 1);
}

}  // namespace
}  // namespace drovara::app
