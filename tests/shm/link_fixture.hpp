#pragma once
// Shared set-up of the game link tests: a private lock-file folder, section names no other test
// uses, and plug-in sides whose game process is this (live) test process.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "shm/layout.hpp"
#include "shm/shm_link.hpp"
#include "support/eventually.hpp"
#include "support/plugin_side.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"

namespace drovara::shm::test {

namespace dt = drovara::testing;
using namespace std::chrono_literals;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("LOCALAPPDATA", dir.path().string());
    env.unset("TARVOSSA_SHM");
  }

  dt::PluginSide::Options live(const std::string& game = "eut2", std::uint64_t session = 0x1111) const {
    dt::PluginSide::Options o;
    o.game_id = game;
    o.session_id = session;
    o.game_process_id = platform::current_process_id();
    return o;
  }

  std::unique_ptr<dt::PluginSide> plugin(const std::string& game = "eut2", std::uint64_t session = 0x1111) {
    return std::make_unique<dt::PluginSide>(base + "." + game, live(game, session));
  }

  LinkOptions options(platform::Clock* clock = nullptr) const { return LinkOptions{clock, base}; }

  ShmLink make_link(const std::optional<std::string>& game = std::nullopt, platform::Clock* clock = nullptr) const {
    auto link = ShmLink::create(game, options(clock));
    EXPECT_TRUE(link.has_value());
    return std::move(link).value();
  }

  // A process id that no longer names a running process: a child that has ended.
  static std::uint32_t dead_pid() {
    platform::OsError err;
#ifdef _WIN32
    // This test program itself, running no test.
    const auto self = platform::current_executable_path();
    EXPECT_TRUE(self);
    auto child = platform::ChildProcess::spawn(*self, {"--gtest_filter=-*"}, err);
#else
    auto child = platform::ChildProcess::spawn("/bin/true", {}, err);
#endif
    EXPECT_TRUE(child) << err.message;
    child->wait();
    return child->pid();
  }

  dt::TempDir dir;
  dt::ScopedEnv env;
  std::string base = "Local\\" + dt::unique_name("tarvossa-test");
};

using dt::eventually;

// Once a thread sleeps on the clock, advances it by `d` (reaching that sleeper's deadline) and
// waits until the sleeper has woken.
inline void wake_sleeper(dt::VirtualClock& clock, platform::Clock::Duration d) {
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  const long before = clock.completed_sleeps();
  clock.advance(d);
  ASSERT_TRUE(eventually([&] { return clock.completed_sleeps() > before; }));
}

// The same for a thread waiting in Clock::wait_until (the keepalive's beat).
inline void wake_waiter(dt::VirtualClock& clock, platform::Clock::Duration d) {
  ASSERT_TRUE(clock.wait_for_waiters(1));
  const long before = clock.completed_waits();
  clock.advance(d);
  ASSERT_TRUE(eventually([&] { return clock.completed_waits() > before; }));
}

inline std::uint32_t heartbeat(dt::PluginSide& p) { return load<std::uint32_t>(p.section(), off::control_heartbeat); }

}  // namespace drovara::shm::test
