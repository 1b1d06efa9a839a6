#include "platform/termination_signals.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "platform/thread_name.hpp"
#include "support/temp_env.hpp"

namespace drovara::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr TerminationSignal kAll[] = {TerminationSignal::interrupt, TerminationSignal::terminate,
                                      TerminationSignal::hangup};

// What the watch's thread reported, for the test's thread to wait on.
class Received {
 public:
  void add(TerminationSignal signal) {
    std::lock_guard lock(mu_);
    seen_.push_back(signal);
    cv_.notify_all();
  }
  // Bounded only so that a lost signal fails the test instead of hanging it.
  std::vector<TerminationSignal> wait_for_count(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TerminationSignal> seen_;
};

TEST(TerminationWatch, EachSignalReachesTheHandlerOnTheWatchThread) {
  Received received;
  std::vector<std::string> thread_names;
  OsError error;
  auto watch = TerminationWatch::install(
      [&](TerminationSignal signal) {
        thread_names.push_back(std::string(current_thread_name()));
        received.add(signal);
      },
      error);
  ASSERT_TRUE(watch) << error.message;
  std::size_t sent = 0;
  for (const auto signal : kAll) {
    SCOPED_TRACE(std::string(termination_signal_name(signal)));
    ASSERT_TRUE(raise_termination_signal(signal));
    const auto seen = received.wait_for_count(++sent);
    ASSERT_EQ(seen.size(), sent);
    EXPECT_EQ(seen.back(), signal);
  }
  watch.reset();  // joins the thread, so its writes are visible
  for (const auto& name : thread_names) EXPECT_EQ(name, "drovara-signals");
}

TEST(TerminationWatch, OnlyOneAtATimeAndAThrowingHandlerKeepsItListening) {
  Received received;
  OsError error;
  bool thrown = false;
  auto first = TerminationWatch::install(
      [&](TerminationSignal signal) {
        received.add(signal);
        if (!thrown) {
          thrown = true;
          throw std::runtime_error("handler failed");
        }
      },
      error);
  ASSERT_TRUE(first) << error.message;
  OsError second_error;
  EXPECT_FALSE(TerminationWatch::install([](TerminationSignal) {}, second_error));
  EXPECT_EQ(second_error.message, "a termination watch is already installed");

  ASSERT_TRUE(raise_termination_signal(TerminationSignal::interrupt));
  ASSERT_TRUE(raise_termination_signal(TerminationSignal::hangup));
  EXPECT_EQ(received.wait_for_count(2).size(), 2u);

  first.reset();
  auto again = TerminationWatch::install([](TerminationSignal) {}, error);
  EXPECT_TRUE(again) << error.message;
}

// Runs in a child process only: a watch comes and goes, then SIGTERM must end the process the
// way it would have without the watch.
TEST(TerminationWatchChild, SignalAfterTheWatchEnds) {
  if (!env_var("DROVARA_TERMINATION_CHILD")) GTEST_SKIP() << "runs only as the child of the test below";
  OsError error;
  auto watch = TerminationWatch::install([](TerminationSignal) {}, error);
  ASSERT_TRUE(watch) << error.message;
  watch.reset();
  raise_termination_signal(TerminationSignal::terminate);
  std::this_thread::sleep_for(30s);  // not reached: the signal ends the process
}

TEST(TerminationWatch, EndingTheWatchPutsTheDefaultHandlingBack) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no default signal disposition to put back";
#endif
  testing::ScopedEnv env;
  env.set("DROVARA_TERMINATION_CHILD", "1");
  const auto self = current_executable_path();
  ASSERT_TRUE(self);
  OsError error;
  auto child = ChildProcess::spawn(*self, {"--gtest_filter=TerminationWatchChild.SignalAfterTheWatchEnds"}, error);
  ASSERT_TRUE(child) << error.message;
  EXPECT_EQ(child->wait(), 128 + 15);  // ended by SIGTERM
}

// A polling wait for the child to write `text`, bounded so that a broken child fails the test.
bool wait_for_text(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(file) && testing::read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, TerminationRequestsReachTheChild) {
#ifdef _WIN32
  GTEST_SKIP() << "the child is a POSIX shell script (WatchingChild covers Windows)";
#endif
  const struct {
    TerminationSignal signal;
    int code;
  } cases[] = {{TerminationSignal::interrupt, 11}, {TerminationSignal::terminate, 12}, {TerminationSignal::hangup, 13}};
  testing::TempDir tmp;
  const fs::path script = tmp / "child";
  testing::write_file(script,
                      "#!/bin/sh\ntrap 'exit 11' INT\ntrap 'exit 12' TERM\ntrap 'exit 13' HUP\necho ready\n"
                      "while :; do sleep 0.02; done\n");
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(termination_signal_name(c.signal)));
    SpawnOptions options;
    options.stdout_file = tmp / "out.txt";
    OsError error;
    auto child = ChildProcess::spawn(script, {}, options, error);
    ASSERT_TRUE(child) << error.message;
    ASSERT_TRUE(wait_for_text(tmp / "out.txt", "ready\n"));
    EXPECT_FALSE(child->try_wait());
    ASSERT_TRUE(child->request_termination(c.signal));
    EXPECT_EQ(child->wait(), c.code);
    EXPECT_EQ(child->try_wait(), c.code);
    EXPECT_FALSE(child->request_termination(c.signal));  // reaped: its id is no longer ours
  }
}

// Runs only as the child of the test below: a program with a watch, ending with 11, 12 or 13 for
// the request it gets, after saying it is ready in the file DROVARA_WATCHING_CHILD names.
TEST(WatchingChildProcess, EndsWithTheRequestItGot) {
  const auto ready = env_var("DROVARA_WATCHING_CHILD");
  if (!ready) GTEST_SKIP() << "runs only as the child of ChildProcess.TerminationRequestsReachAWatchingChild";
  OsError error;
  auto watch = TerminationWatch::install(
      [](TerminationSignal signal) {
        std::_Exit(signal == TerminationSignal::interrupt ? 11 : signal == TerminationSignal::terminate ? 12 : 13);
      },
      error);
  ASSERT_TRUE(watch) << error.message;
  testing::write_file(*ready, "ready\n");
  std::this_thread::sleep_for(60s);  // not reached: the request ends the process
}

TEST(ChildProcess, TerminationRequestsReachAWatchingChild) {
  const struct {
    TerminationSignal signal;
    int code;
  } cases[] = {{TerminationSignal::interrupt, 11}, {TerminationSignal::terminate, 12}, {TerminationSignal::hangup, 13}};
  const auto self = current_executable_path();
  ASSERT_TRUE(self);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(termination_signal_name(c.signal)));
    testing::TempDir tmp;
    testing::ScopedEnv env;
    env.set("DROVARA_WATCHING_CHILD", (tmp / "ready.txt").string());
    OsError error;
    auto child = ChildProcess::spawn(*self, {"--gtest_filter=WatchingChildProcess.EndsWithTheRequestItGot"}, error);
    ASSERT_TRUE(child) << error.message;
    ASSERT_TRUE(wait_for_text(tmp / "ready.txt", "ready\n"));
    EXPECT_FALSE(child->try_wait());
    ASSERT_TRUE(child->request_termination(c.signal));
    EXPECT_EQ(child->wait(), c.code);
    EXPECT_FALSE(child->request_termination(c.signal));
  }
}

// Runs only as a child: a program that never asked to hear termination requests.
TEST(UnwatchedChildProcess, Sleeps) {
  const auto ready = env_var("DROVARA_UNWATCHED_CHILD");
  if (!ready) GTEST_SKIP() << "runs only as the child of ChildProcess.InterruptReachesAnUnwatchedChildInItsOwnGroup";
  testing::write_file(*ready, "ready\n");
  std::this_thread::sleep_for(60s);  // not reached when the interrupt arrives
}

// Without a watch the system's own handling applies. On Windows that needs a Ctrl+Break sent to
// the child's console group: a child in ours cannot be addressed alone, and the request is refused
// rather than sent to every process on the console (this one too).
TEST(ChildProcess, InterruptReachesAnUnwatchedChildInItsOwnGroup) {
  const auto self = current_executable_path();
  ASSERT_TRUE(self);
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own group" : "our group");
    testing::TempDir tmp;
    testing::ScopedEnv env;
    env.set("DROVARA_UNWATCHED_CHILD", (tmp / "ready.txt").string());
    SpawnOptions options;
    options.own_process_group = own;
    OsError error;
    auto child = ChildProcess::spawn(*self, {"--gtest_filter=UnwatchedChildProcess.Sleeps"}, options, error);
    ASSERT_TRUE(child) << error.message;
    ASSERT_TRUE(wait_for_text(tmp / "ready.txt", "ready\n"));
#ifdef _WIN32
    if (!own) {
      EXPECT_FALSE(child->request_termination(TerminationSignal::interrupt));
      EXPECT_FALSE(child->try_wait());
      continue;  // killed when `child` goes
    }
    if (!child->request_termination(TerminationSignal::interrupt))
      GTEST_SKIP() << "this process has no console to carry a Ctrl+Break (Wine runs tests without one)";
    EXPECT_EQ(static_cast<std::uint32_t>(child->wait()), 0xC000013Au);  // STATUS_CONTROL_C_EXIT
#else
    ASSERT_TRUE(child->request_termination(TerminationSignal::interrupt));
    EXPECT_EQ(child->wait(), 128 + 2);  // ended by SIGINT
#endif
  }
}

}  // namespace
}  // namespace drovara::platform
