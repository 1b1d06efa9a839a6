// The sign requester on the virtual speed-sign clock with a job that runs only when the test
// lets it: posting interval, result age and key, the one-job slot, stop, and a throwing job.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/virtual_clock.hpp"
#include "world/speed_sign_clock.hpp"
#include "world/speed_sign_requester.hpp"

namespace drovara::world::speed_signs {
namespace {

using namespace std::chrono_literals;
constexpr double kRequesterNoCap = std::numeric_limits<double>::infinity();

// Jobs that block until the test releases them, each with the answer (or exception) it is given.
class LatchedJobs {
 public:
  // The returned function keeps a pointer to this object, so the object has to outlive the
  // requester that runs it.
  SpeedSignJobFunction function() {
    return [this](const SpeedSignJob& job) { return run(job); };
  }
  // Answers wait in a queue, so a release may come before the job that takes it has started; the
  // next job then returns without blocking.
  void release(double cap) { push(Answer{cap, false}); }
  void release_throwing() { push(Answer{0, true}); }
  // Counts the jobs started since construction, not those now running: n = 2 waits for the second
  // job even when the first has ended. False means five seconds passed.
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return started_.size() >= n; });
  }
  std::vector<SpeedSignJob> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::size_t finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  struct Answer {
    double cap;
    bool throws;
  };
  void push(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(a);
    // Wakes both kinds of waiter, since a test waiting for a start and a worker waiting for an
    // answer share one condition variable; a single wake-up could reach the wrong one.
    cv_.notify_all();
  }
  double run(const SpeedSignJob& job) {
    std::unique_lock lock(mu_);
    started_.push_back(job);
    cv_.notify_all();
    // The wait gives the mutex up, so the test can read the counters and push an answer while the
    // job hangs here. Tests that end with a job in this state release it first, because the worker
    // cannot finish otherwise.
    cv_.wait(lock, [&] { return !answers_.empty(); });
    const Answer a = answers_.front();
    answers_.pop_front();
    // Raised before the throw, so failed jobs count as well, and before the requester has stored
    // the answer. The count alone therefore does not prove that a result can be read.
    ++finished_;
    if (a.throws) throw std::runtime_error("map reader broke");
    return a.cap;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SpeedSignJob> started_;
  std::deque<Answer> answers_;
  std::size_t finished_ = 0;
};

// A frame that meets the conditions for posting: a supported game, a process id, a speed of at
// least 1 m/s and a road limit. Tests copy it and spoil one field at a time.
shm::TelemetrySnapshot moving_frame() {
  shm::TelemetrySnapshot f;
  f.game_id = "eut2";
  f.game_process_id = 1234;
  f.session_id = 9;
  f.speed_ms = 20;
  f.nav_speed_limit_ms = 22.2f;
  return f;
}

class SignRequester : public ::testing::Test {
 protected:
  void SetUp() override { use_speed_sign_clock(&clock_); }
  void TearDown() override {
    // The requester goes first so that its worker no longer reads the clock when the virtual one
    // is taken away.
    requester_.reset();
    use_speed_sign_clock(nullptr);
  }
  // Lets the posted job finish with `cap` and waits for its result to be stored.
  void finish(double cap) {
    // Taken before the release, or the job could finish in between and the wait below would never
    // see the count rise. The count is needed beside the cap because an earlier result may have
    // had the same value.
    const std::size_t before = jobs_.finished();
    jobs_.release(cap);
    ASSERT_TRUE(testing::eventually([&] { return jobs_.finished() > before && requester_->latest_cap() == cap; }));
  }

  // The first request at tick time 0, its job finished with `cap`.
  void first_result(double cap) {
    requester_->request_cap(frame_, "truck", 0, 0.0);
    ASSERT_TRUE(jobs_.wait_started(1));
    finish(cap);
  }

  testing::VirtualClock clock_;
  LatchedJobs jobs_;
  // Declared after the clock and the jobs, so it is also destroyed before them if it is still
  // there.
  std::unique_ptr<SpeedSignRequester> requester_ = std::make_unique<SpeedSignRequester>(jobs_.function());
  shm::TelemetrySnapshot frame_ = moving_frame();
};

TEST_F(SignRequester, TheFirstRequestPostsAndAnswersNoCap) {
  // Tick time starts at 100 here: with no earlier post the first request is due whatever the time
  // is.
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0.5, 100.0), kRequesterNoCap);
  ASSERT_TRUE(jobs_.wait_started(1));
  const SpeedSignJob job = jobs_.started()[0];
  EXPECT_EQ(job.key, (SpeedSignKey{"eut2", 9, 1234, "truck"}));
  EXPECT_EQ(job.offset_ms, 0.5);
  EXPECT_EQ(job.snapshot.speed_ms, 20.0f);
  finish(12.5);
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0.5, 100.1), 12.5);
}

TEST_F(SignRequester, PostsAtMostEveryFifthOfASecondOfTickTime) {
  requester_->request_cap(frame_, "truck", 0, 0.0);
  ASSERT_TRUE(jobs_.wait_started(1));
  finish(15);
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0, 0.1), 15);
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0, 0.19), 15);
  EXPECT_EQ(jobs_.started().size(), 1u);
  requester_->request_cap(frame_, "truck", 0, 0.2);
  EXPECT_TRUE(jobs_.wait_started(2));
  // Lets the second job end, so that the teardown does not meet a blocked worker.
  jobs_.release(15);
}

TEST_F(SignRequester, AResultIsUsedUpToTwoAndAHalfSecondsOld) {
  requester_->request_cap(frame_, "truck", 0, 0.0);
  ASSERT_TRUE(jobs_.wait_started(1));
  clock_.advance(1s);
  // Two clocks are at work. The age comes from the virtual clock and counts from the job's end at
  // 1 s, not its start at 0. The tick times 0.1 and 0.15 stay under the posting interval, so no
  // second job can replace the result.
  finish(11);  // stamped at 1 s
  clock_.advance(2500ms);
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0, 0.1), 11) << "exactly 2.5 s old";
  clock_.advance(1ms);
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0, 0.15), kRequesterNoCap);
}

TEST_F(SignRequester, AnotherSessionOrVehicleKindIgnoresTheResultAtOnce) {
  first_result(11);
  auto other_session = frame_;
  other_session.session_id = 10;
  auto other_process = frame_;
  other_process.game_process_id = 4321;
  EXPECT_EQ(requester_->request_cap(other_session, "truck", 0, 0.05), kRequesterNoCap);
  EXPECT_EQ(requester_->request_cap(other_process, "truck", 0, 0.06), kRequesterNoCap);
  EXPECT_EQ(requester_->request_cap(frame_, "car", 0, 0.07), kRequesterNoCap);
  // The result was passed over, not deleted: with the first key back it is returned again. The
  // tick times stay below 0.2 s, so the mismatched requests post nothing that could overwrite it.
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0, 0.08), 11);
}

TEST_F(SignRequester, FailedPreconditionsNeitherPostNorRead) {
  first_result(11);
  auto slow = frame_;
  slow.speed_ms = 0.9f;
  auto no_limit = frame_;
  no_limit.nav_speed_limit_ms = 0;
  auto no_process = frame_;
  no_process.game_process_id = 0;
  auto no_game = frame_;
  no_game.game_id = "ets2";
  // A full second after the first post a job would be due, so the unchanged job count can be put
  // down to the failed conditions.
  double t = 1.0;
  for (const auto& f : {slow, no_limit, no_process, no_game}) {
    EXPECT_EQ(requester_->request_cap(f, "truck", 0, t), kRequesterNoCap);
    t += 1.0;
  }
  EXPECT_EQ(jobs_.started().size(), 1u);
  // last_post_s was left alone: 0.1 s after the first post nothing is posted.
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0, 0.1), 11);
  EXPECT_EQ(jobs_.started().size(), 1u);
}

// The offsets 1, 2 and 3 mark the jobs. While job 1 runs, job 2 waits in the slot and job 3 takes
// its place, so the worker goes from 1 straight to 3.
TEST_F(SignRequester, ABusyWorkerKeepsOnlyTheNewestJob) {
  requester_->request_cap(frame_, "truck", 1, 0.0);
  ASSERT_TRUE(jobs_.wait_started(1));
  requester_->request_cap(frame_, "truck", 2, 0.2);
  requester_->request_cap(frame_, "truck", 3, 0.4);
  jobs_.release(20);
  ASSERT_TRUE(jobs_.wait_started(2));
  jobs_.release(21);
  ASSERT_TRUE(testing::eventually([&] { return requester_->latest_cap() == 21.0; }));
  const auto started = jobs_.started();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].offset_ms, 3.0);
}

TEST_F(SignRequester, StopWaitsForTheRunningJobAndDropsItsResult) {
  requester_->request_cap(frame_, "truck", 0, 0.0);
  ASSERT_TRUE(jobs_.wait_started(1));
  requester_->request_cap(frame_, "truck", 0, 0.2);  // pending: discarded by the stop
  // Called from another thread because it blocks until the running job is released below. The 50
  // ms check cannot fail on a slow machine, since a late start of this thread also counts as not
  // yet stopped.
  auto stopped = std::async(std::launch::async, [&] { requester_->stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  jobs_.release(9);
  stopped.get();
  EXPECT_FALSE(requester_->has_worker());
  EXPECT_FALSE(requester_->latest_cap().has_value());
  EXPECT_EQ(jobs_.started().size(), 1u);
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0, 1.0), kRequesterNoCap);
}

TEST_F(SignRequester, AThrowingJobYieldsNoCapAndTheWorkerGoesOn) {
  testing::LogCapture log;
  requester_->request_cap(frame_, "truck", 0, 0.0);
  ASSERT_TRUE(jobs_.wait_started(1));
  jobs_.release_throwing();
  // A failed job does store a result, an infinite cap, which differs from having no result at all.
  // Waiting for it also means the worker has got past the exception.
  ASSERT_TRUE(testing::eventually([&] { return requester_->latest_cap().has_value(); }));
  EXPECT_EQ(requester_->latest_cap(), kRequesterNoCap);
  const auto warnings = log.messages(config::LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("map reader broke"), std::string::npos);

  requester_->request_cap(frame_, "truck", 0, 0.2);
  ASSERT_TRUE(jobs_.wait_started(2));
  finish(13);
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0, 0.3), 13);
  EXPECT_TRUE(requester_->has_worker());
}

TEST_F(SignRequester, ResetDropsTheResultAndPostsAtOnce) {
  first_result(11);
  requester_->reset();
  EXPECT_FALSE(requester_->latest_cap().has_value());
  // Only 0.05 s have passed since the first post, so the second job shows that the reset forgets
  // the time of the last post along with the result.
  EXPECT_EQ(requester_->request_cap(frame_, "truck", 0, 0.05), kRequesterNoCap);
  EXPECT_TRUE(jobs_.wait_started(2));
  jobs_.release(11);
}

}  // namespace
}  // namespace drovara::world::speed_signs
