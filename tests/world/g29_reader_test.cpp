// The G29 reader thread on a scripted wheel and the virtual clock: what it publishes, its 20 and
// 250 ms cadence, the 5 s reopening, freshness, the stop that ends a wait at once, and the
// process-wide reader lock.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_name.hpp"
#include "support/eventually.hpp"
#include "support/virtual_clock.hpp"
#include "world/g29_reader.hpp"

namespace drovara::world::g29 {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::VirtualClock;

// What the scripted wheel does now, and what the reader did with it.
struct G29WheelScript {
  // Taken by open(), read_axis() and close() on the reader's side and by with() on the test's
  // side.
  std::mutex mu;
  // Only open() waits on this, so a test that clears hold_open must notify it afterwards.
  std::condition_variable cv;
  // When set, open() fails with this text and the wheel stays closed; when empty, open() succeeds.
  std::optional<std::string> open_error;
  // A value with an empty error is a good reading; nullopt with a text plays a failed one.
  platform::WheelAxisRead read{0.25, {}};
  bool hold_open = false;  // open() blocks while true
  // Counts failed attempts too, but an open() still held by hold_open is not counted until it is
  // let go.
  int opens = 0;
  int reads = 0;
  int closes = 0;
  bool open = false;
  std::string thread_name;

  // Runs f under mu and returns its result by value, so a count is copied out before the lock is
  // released. The mutex is not recursive: f must not call with() again.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mu);
    return f(*this);
  }
};

// The reader owns this backend, while the script is shared, so a test can go on changing and
// reading the script after handing the wheel over.
class ScriptedG29Wheel final : public platform::WheelBackend {
 public:
  explicit ScriptedG29Wheel(std::shared_ptr<G29WheelScript> s) : s_(std::move(s)) {}
  std::optional<std::string> open() override {
    std::unique_lock lock(s_->mu);
    // The wait gives up mu while it blocks, which lets with() get in to clear hold_open.
    s_->cv.wait(lock, [&] { return !s_->hold_open; });
    ++s_->opens;
    s_->thread_name = platform::current_thread_name();
    s_->open = !s_->open_error;
    return s_->open_error;
  }
  // Ignores the time it is given and answers at once, so a pass is paced by the virtual clock and
  // not by the wheel.
  platform::WheelAxisRead read_axis(std::chrono::milliseconds) override {
    std::lock_guard lock(s_->mu);
    ++s_->reads;
    return s_->read;
  }
  void close() override {
    std::lock_guard lock(s_->mu);
    ++s_->closes;
    s_->open = false;
  }
  int held() const override { return s_->open ? 1 : 0; }

 private:
  std::shared_ptr<G29WheelScript> s_;
};

struct G29Published {
  G29Status status;
  double steering;
  std::optional<std::string> last_error;
  bool connected;
};

// Copies the fields out under a single hold of state_lock, so the expectations compare a snapshot
// and do not keep the lock.
G29Published published(const G29Reader& reader) {
  auto& in = *reader.input();
  std::lock_guard lock(in.state_lock);
  return G29Published{in.status, in.steering, in.last_error, in.connected};
}

// Tests start a reader, wait for its first pass, and then step the clock by hand. Timing is exact
// because the reader sleeps on the virtual clock; the limits in real time only bound how long a
// test waits for the thread.
class G29ReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<G29Reader> start(std::shared_ptr<G29WheelScript> s) {
    return start_reader(std::make_unique<ScriptedG29Wheel>(std::move(s)), clock_);
  }
  // The reader's first pass is done once it waits.
  bool first_pass_done() { return clock_.wait_for_waiters(1, 2000ms); }
  // Moves virtual time on by d; true when that woke the reader, which then made its next pass
  // and waits again.
  bool advance_wakes_reader(platform::Clock::Duration d) { return advance_reader(d, 2000ms); }
  // The same for a reader that should stay asleep: it is given 30 ms of real time to wake.
  bool advance_leaves_reader_asleep(platform::Clock::Duration d) { return !advance_reader(d, 30ms); }
  bool advance_reader(platform::Clock::Duration d, std::chrono::milliseconds limit) {
    // Must be read before the advance; taken after it, a reader that woke at once would already be
    // counted and the wake would be missed.
    const long before = clock_.completed_waits();
    clock_.advance(d);
    // A completed wait shows that the reader woke, and one waiter shows that it has finished the
    // pass and sleeps again. This holds only while a single reader uses the clock.
    return eventually([&] { return clock_.completed_waits() > before && clock_.waiters() == 1; }, limit);
  }
  int opens(G29WheelScript& s) {
    return s.with([](G29WheelScript& x) { return x.opens; });
  }
  int reads(G29WheelScript& s) {
    return s.with([](G29WheelScript& x) { return x.reads; });
  }

  // Readers are locals of the test bodies, so they are destroyed before this clock.
  VirtualClock clock_;
};

TEST_F(G29ReaderTest, WithoutAWheelItReportsTriesEveryFiveSecondsAndWaitsAQuarterSecond) {
  auto script = std::make_shared<G29WheelScript>();
  script->open_error = "G29 wheel not attached";
  auto reader = start(script);
  ASSERT_TRUE(first_pass_done());
  auto p = published(*reader);
  EXPECT_EQ(p.status, G29Status::no_value);
  EXPECT_FALSE(p.connected);
  EXPECT_EQ(p.last_error, std::optional<std::string>("G29 wheel not attached"));
  EXPECT_EQ(opens(*script), 1);
  EXPECT_EQ(reads(*script), 0);

  // 249 ms must not wake the reader and 1 ms more must, which pins the wait at 250 ms from both
  // sides.
  EXPECT_TRUE(advance_leaves_reader_asleep(249ms));
  ASSERT_TRUE(advance_wakes_reader(1ms));
  // Passes 2 to 19 are 18 steps of 250 ms; with the 250 ms above that makes 4.75 s.
  for (int pass = 2; pass < 20; ++pass) ASSERT_TRUE(advance_wakes_reader(250ms)) << pass;
  // 4.75 s after the attempt: passes without an attempt keep the error.
  EXPECT_EQ(opens(*script), 1);
  EXPECT_EQ(published(*reader).last_error, std::optional<std::string>("G29 wheel not attached"));
  // This step reaches 5.00 s exactly, so the second attempt is due on the limit itself and not one
  // pass later.
  ASSERT_TRUE(advance_wakes_reader(250ms));
  EXPECT_EQ(opens(*script), 2);
  EXPECT_EQ(script->thread_name, kReaderThreadName);
  EXPECT_LE(platform::os_thread_name(kReaderThreadName).size(), platform::kMaxOsThreadName);
}

TEST_F(G29ReaderTest, AValueIsPublishedAndReadAgainEveryTwentyMilliseconds) {
  auto script = std::make_shared<G29WheelScript>();
  auto reader = start(script);
  ASSERT_TRUE(first_pass_done());
  auto p = published(*reader);
  EXPECT_EQ(p.status, G29Status::valid);
  EXPECT_TRUE(p.connected);
  EXPECT_DOUBLE_EQ(p.steering, 0.25);
  EXPECT_EQ(p.last_error, std::nullopt);
  EXPECT_EQ(opens(*script), 1);
  EXPECT_EQ(reads(*script), 1);  // read at once after the open
  EXPECT_EQ(fresh_axis(*reader), std::optional<double>(0.25));

  EXPECT_TRUE(advance_leaves_reader_asleep(19ms));
  ASSERT_TRUE(advance_wakes_reader(1ms));
  EXPECT_EQ(reads(*script), 2);
  // The reader sleeps at 20 ms, so the new value can be published only by the pass at 40 ms.
  script->with([](G29WheelScript& s) { s.read = {-0.5, {}}; });
  ASSERT_TRUE(advance_wakes_reader(20ms));
  EXPECT_EQ(fresh_axis(*reader), std::optional<double>(-0.5));
  EXPECT_EQ(opens(*script), 1);
}

TEST_F(G29ReaderTest, AnUnpluggedWheelIsClosedAndReopenedFiveSecondsAfterTheLastAttempt) {
  auto script = std::make_shared<G29WheelScript>();
  auto reader = start(script);
  ASSERT_TRUE(first_pass_done());
  // Both changes are made under one lock, so no pass can meet the failing read while the wheel can
  // still be opened.
  script->with([](G29WheelScript& s) {
    s.read = {std::nullopt, "G29 read failed: No such device"};
    s.open_error = "G29 wheel not attached";
  });
  ASSERT_TRUE(advance_wakes_reader(20ms));
  auto p = published(*reader);
  EXPECT_EQ(p.status, G29Status::no_value);
  EXPECT_FALSE(p.connected);
  EXPECT_EQ(p.last_error, std::optional<std::string>("G29 read failed: No such device"));
  // The failed read closes the wheel in the same pass, without waiting for the next attempt.
  EXPECT_EQ(script->with([](G29WheelScript& s) { return s.closes; }), 1);
  EXPECT_EQ(fresh_axis(*reader), std::nullopt);

  // Back in: the next attempt waits for 5 s after the first open (t = 0); passes come every 0.25 s.
  script->with([](G29WheelScript& s) {
    s.read = {0.75, {}};
    s.open_error.reset();
  });
  // After the failure the reader has left its 20 ms cadence for the 250 ms one.
  EXPECT_TRUE(advance_leaves_reader_asleep(249ms));
  ASSERT_TRUE(advance_wakes_reader(1ms));  // t = 0.27 s
  for (int pass = 0; pass < 18; ++pass) ASSERT_TRUE(advance_wakes_reader(250ms));  // t = 4.77 s
  EXPECT_EQ(opens(*script), 1);
  // Attempts happen only on a pass: 4.77 s is too early, so the first chance after 5 s is at 5.02
  // s.
  ASSERT_TRUE(advance_wakes_reader(250ms));  // t = 5.02 s
  EXPECT_EQ(opens(*script), 2);
  p = published(*reader);
  EXPECT_EQ(p.status, G29Status::valid);
  EXPECT_EQ(p.last_error, std::nullopt);
  EXPECT_EQ(fresh_axis(*reader), std::optional<double>(0.75));
}

// The limit is 0.15 s and includes its end: 150 ms still gives 0.4, 151 ms gives nothing. A set
// stop flag withholds even a value of age zero.
TEST(G29FreshAxis, OnlyAValidValueAtMostAFifteenthOfASecondOld) {
  const platform::Clock::SteadyTime t0{std::chrono::seconds(100)};
  struct FreshCase {
    const char* name;
    G29Status status;
    bool stop;
    platform::Clock::Duration age;
    std::optional<double> expected;
  };
  const std::vector<FreshCase> cases = {
      {"before_the_first_publish", G29Status::never_published, false, 0ms, std::nullopt},
      {"just_published", G29Status::valid, false, 0ms, 0.4},
      {"at_0_15_s", G29Status::valid, false, 150ms, 0.4},
      {"just_past_0_15_s", G29Status::valid, false, 151ms, std::nullopt},
      {"at_0_2_s", G29Status::valid, false, 200ms, std::nullopt},
      {"no_value", G29Status::no_value, false, 0ms, std::nullopt},
      {"stopped", G29Status::valid, true, 0ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case and passed in with an explicit time, so neither a thread nor a
    // clock takes part.
    G29Input input;
    input.status = c.status;
    input.steering = 0.4;
    input.updated_at = t0;
    input.stop = c.stop;
    EXPECT_EQ(fresh_axis(input, t0 + c.age), c.expected);
  }
}

TEST_F(G29ReaderTest, NothingIsFreshBeforeTheFirstPublish) {
  auto script = std::make_shared<G29WheelScript>();
  // Set before the reader starts, so its thread cannot slip through open() and publish ahead of
  // the checks.
  script->hold_open = true;
  auto reader = start(script);
  EXPECT_EQ(published(*reader).status, G29Status::never_published);
  EXPECT_EQ(fresh_axis(*reader), std::nullopt);
  // Cleared under the mutex before the notify, so a waiting open() cannot miss the change.
  script->with([](G29WheelScript& s) { s.hold_open = false; });
  script->cv.notify_all();
  ASSERT_TRUE(first_pass_done());
  EXPECT_EQ(fresh_axis(*reader), std::optional<double>(0.25));
}

// Runs stop_reader on another thread; true when it came back within the bound.
bool stops_within(G29Reader& reader, std::chrono::milliseconds bound) {
  // The future from std::async blocks in its destructor until stop_reader returns. A stop that
  // hangs therefore hangs the test too, which is why the failure is recorded before this function
  // returns.
  auto done = std::async(std::launch::async, [&] { stop_reader(reader); });
  const bool quick = done.wait_for(bound) == std::future_status::ready;
  if (!quick) ADD_FAILURE() << "stop_reader did not return";
  return quick;
}

TEST_F(G29ReaderTest, StopEndsTheQuarterSecondWaitWithoutTimePassing) {
  auto script = std::make_shared<G29WheelScript>();
  script->open_error = "G29 wheel not attached";
  auto reader = start(script);
  ASSERT_TRUE(first_pass_done());
  // The clock is not advanced, so only the stop itself can have ended the reader's wait; the 2000
  // ms are real time.
  ASSERT_TRUE(stops_within(*reader, 2000ms));
  EXPECT_FALSE(reader->input()->running.load());
  EXPECT_TRUE(reader->input()->stop.load());
  EXPECT_EQ(fresh_axis(*reader), std::nullopt);
  stop_reader(*reader);  // a second stop finds nothing to join
}

TEST_F(G29ReaderTest, StopClosesAnOpenWheel) {
  auto script = std::make_shared<G29WheelScript>();
  auto reader = start(script);
  ASSERT_TRUE(first_pass_done());
  ASSERT_TRUE(stops_within(*reader, 2000ms));
  EXPECT_EQ(script->with([](G29WheelScript& s) { return s.open; }), false);
}

// Three readers compete for the process-wide lock: the first holds it, the second is stopped while
// waiting, and the third gets it once the first has stopped.
TEST_F(G29ReaderTest, OneReaderThreadAtATimeAndAWaitingOneStopsAtOnce) {
  auto first_script = std::make_shared<G29WheelScript>();
  auto first = start(first_script);
  ASSERT_TRUE(first_pass_done());

  auto waiting_script = std::make_shared<G29WheelScript>();
  auto waiting = start(waiting_script);
  // Gives the second reader real time in which it could wrongly open its wheel. On a slow machine
  // this check may miss a fault, but it does not fail without one.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(opens(*waiting_script), 0);
  // Its stop does not wait for the first reader to end.
  ASSERT_TRUE(stops_within(*waiting, 2000ms));
  // Being stopped while it waited must not lead to a late open().
  EXPECT_EQ(opens(*waiting_script), 0);

  auto next_script = std::make_shared<G29WheelScript>();
  auto next = start(next_script);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(opens(*next_script), 0);
  ASSERT_TRUE(stops_within(*first, 2000ms));
  // Polled, because the third reader takes the lock on its own thread, some time after the first
  // lets it go. No virtual time has to pass for this.
  EXPECT_TRUE(eventually([&] { return opens(*next_script) == 1; }, 2000ms));
}

}  // namespace
}  // namespace drovara::world::g29
