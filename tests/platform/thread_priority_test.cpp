// A thread's raised scheduling priority, which the threads it starts do not inherit, and a
// thread's processor time read from another thread.

#include "platform/thread_priority.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/thread_cpu_time.hpp"

#ifdef __linux__
#include "platform/linux/thread_priority_linux.hpp"
#endif

namespace drovara::platform {
namespace {

constexpr std::uint64_t kUnlimited = UINT64_MAX;

TEST(LinuxPriorityChoice, FollowsTheLimitsAndKeepsAPriorityChosenFromOutside) {
  struct Row {
    bool ordinary;
    int nice;
    std::uint64_t rtprio_limit, nice_limit;
    LinuxRaise how;
    int value;
  };
  const Row rows[] = {
      {true, 0, 0, 0, LinuxRaise::None, 0},           // the usual user: nothing allowed
      {true, 0, 0, 20, LinuxRaise::None, 0},          // allows nice 0 at best: no raise
      {true, 0, 0, 21, LinuxRaise::Nice, -1},         // 20 - 21
      {true, 0, 0, 25, LinuxRaise::Nice, -5},
      {true, 0, 0, 30, LinuxRaise::Nice, -10},
      {true, 0, 0, 40, LinuxRaise::Nice, -10},        // no lower than kRaisedNice
      {true, 0, 0, kUnlimited, LinuxRaise::Nice, -10},
      {true, 0, 1, 0, LinuxRaise::RoundRobin, 1},     // real time first, at its lowest priority
      {true, 0, 99, 30, LinuxRaise::RoundRobin, 1},
      {true, 0, kUnlimited, 0, LinuxRaise::RoundRobin, 1},
      {true, 5, 99, 30, LinuxRaise::Keep, 5},         // started niced: the user's choice
      {true, -5, 0, 30, LinuxRaise::Keep, -5},
      {false, 0, 99, 30, LinuxRaise::Keep, 0},        // started real-time, batch or idle
  };
  for (const Row& r : rows) {
    const LinuxPriorityChoice c = choose_linux_priority(r.ordinary, r.nice, r.rtprio_limit, r.nice_limit);
    EXPECT_EQ(c.how, r.how) << r.ordinary << " " << r.nice << " " << r.rtprio_limit << " " << r.nice_limit;
    EXPECT_EQ(c.value, r.value) << r.ordinary << " " << r.nice << " " << r.rtprio_limit << " " << r.nice_limit;
  }
}

struct Seen {
  ThreadPriorityGrant grant;
  std::string after;     // the raised thread
  std::string its_child; // a thread it started afterwards
};

template <class Raise>
Seen on_a_new_thread(Raise raise) {
  Seen seen;
  std::thread t([&] {
    seen.grant = raise();
    seen.after = current_thread_priority();
    std::thread child([&] { seen.its_child = current_thread_priority(); });
    child.join();
  });
  t.join();
  return seen;
}

TEST(ThreadPriority, TheRaiseSaysWhatItGotAndStaysWithTheOneThread) {
  const std::string ordinary = current_thread_priority();
  const Seen seen = on_a_new_thread([] { return raise_current_thread_priority(); });
  // Refused or granted, the description starts with what the thread runs at.
  EXPECT_EQ(seen.grant.description.rfind(seen.after, 0), 0u) << seen.grant.description;
  EXPECT_EQ(seen.grant.raised, seen.after != ordinary) << seen.grant.description;
  EXPECT_EQ(seen.its_child, ordinary);
  EXPECT_EQ(current_thread_priority(), ordinary);
#ifdef _WIN32
  EXPECT_TRUE(seen.grant.raised) << seen.grant.description;
  EXPECT_EQ(seen.after, "above normal priority");
#else
  // The user's limits decide; they are named either way.
  EXPECT_NE(seen.grant.description.find("RLIMIT_RTPRIO"), std::string::npos) << seen.grant.description;
#endif
}

#ifdef __linux__
// The raises the limits may allow, applied where this process may (the limits, or the right to
// change priorities): the threads the raised one starts are back at the ordinary priority.
TEST(ThreadPriority, ARaisedLinuxThreadStartsOrdinaryThreads) {
  if (current_thread_priority() != "nice 0") GTEST_SKIP() << "started at " << current_thread_priority();
  struct Row {
    LinuxPriorityChoice choice;
    const char* after;
  };
  const Row rows[] = {
      {{LinuxRaise::Nice, -1}, "nice -1"},
      {{LinuxRaise::RoundRobin, 1}, "real-time round-robin priority 1"},
  };
  for (const Row& r : rows) {
    const Seen seen = on_a_new_thread([&] { return linux_priority::apply(r.choice); });
    if (!seen.grant.raised) {
      // Refused (no limit or right allows it here): said, and nothing changed.
      EXPECT_NE(seen.grant.description.find("refused"), std::string::npos) << seen.grant.description;
      EXPECT_EQ(seen.after, "nice 0");
      continue;
    }
    EXPECT_EQ(seen.after, r.after);
    EXPECT_EQ(seen.grant.description.rfind(r.after, 0), 0u) << seen.grant.description;
    EXPECT_EQ(seen.its_child, "nice 0") << r.after;
  }
  EXPECT_EQ(current_thread_priority(), "nice 0");
}
#endif

TEST(ThreadCpuClock, ReadFromAnotherThreadItTellsWorkFromWaiting) {
  EXPECT_FALSE(ThreadCpuClock().seconds());
  std::optional<ThreadCpuClock> busy_clock, idle_clock;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, done{false};
  // One thread works until its own clock has moved 0.25 s (the clock's step may be 1/64 s), the
  // other waits; the test reads both from outside.
  std::thread busy([&] {
    busy_clock.emplace(ThreadCpuClock::of_current_thread());
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double start = busy_clock->seconds().value_or(0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    volatile double sink = 0;
    while (busy_clock->seconds().value_or(0) - start < 0.25 && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 100000; ++i) sink = sink + i * 0.5;
    }
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread idle([&] {
    idle_clock.emplace(ThreadCpuClock::of_current_thread());
    ready.fetch_add(1);
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  while (ready.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::optional<double> busy_start = busy_clock->seconds(), idle_start = idle_clock->seconds();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::optional<double> busy_end;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    busy_end = busy_clock->seconds();
  } while (busy_end && busy_start && *busy_end - *busy_start < 0.2 && std::chrono::steady_clock::now() < until);
  const std::optional<double> idle_end = idle_clock->seconds();
  done.store(true);
  busy.join();
  idle.join();
  ASSERT_TRUE(busy_start && busy_end && idle_start && idle_end);
  EXPECT_GE(*busy_end - *busy_start, 0.2);
  // Some fifteen wake-ups of a sleeping thread: far below the 0.3 s and more of wall time.
  EXPECT_LT(*idle_end - *idle_start, 0.1);
}

}  // namespace
}  // namespace drovara::platform
