// The real plug-in in the stand-in game host against the real game link, the controller side in
// this process or in a second one (this test program started again with a filter).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "plugin_fixture.hpp"
#include "shm/shm_link.hpp"

namespace drovara::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kRoleVar[] = "DROVARA_INTEROP_CHILD";
constexpr char kReportVar[] = "DROVARA_INTEROP_REPORT";

// The second process. "read": report one telemetry read. "drive": take the controls with the
// keepalive, demand full throttle, report "ready" and stay until killed.
TEST(InteropChild, Run) {
  const auto role = platform::env_var(kRoleVar);
  const auto report = platform::env_var(kReportVar);
  if (!role || !report) GTEST_SKIP() << "runs only as the second process of the interop tests";
  auto link = shm::ShmLink::create(std::nullopt);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->connect(false));
  if (*role == "read") {
    auto frame = link->read_telemetry();
    ASSERT_TRUE(frame);
    write_file(*report, std::to_string(frame->frame) + " " + frame->game_id + " " + std::to_string(frame->session_id));
    return;
  }
  ASSERT_TRUE(link->acquire_control(true));
  ASSERT_TRUE(link->set_controls(0.0, 1.0, 0.0, 0.0));
  write_file(*report, "ready");
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(100ms);  // killed long before
}

class PluginInterop : public PluginHostTest {
 protected:
  void SetUp() override {
    PluginHostTest::SetUp();
    env_.set("LOCALAPPDATA", (dir_ / "local").string());  // control lock files stay in the test folder
  }

  std::unique_ptr<platform::ChildProcess> spawn_child(const std::string& role) {
    env_.set(kRoleVar, role);
    env_.set(kReportVar, report().string());
    const auto self = platform::current_executable_path();
    EXPECT_TRUE(self);
    platform::OsError err;
    auto child = platform::ChildProcess::spawn(*self, {"--gtest_filter=InteropChild.Run"}, err);
    EXPECT_TRUE(child) << err.message;
    return child;
  }
  fs::path report() const { return dir_ / "report.txt"; }

  TempDir dir_;
};

TEST_F(PluginInterop, PublishingIsVisibleToALinkInAnotherProcess) {
  start_game();
  for (int i = 0; i < 3; ++i) host().frame();
  const auto frame = field<std::uint32_t>(shm::off::frame);
  const auto session = field<std::uint64_t>(shm::off::session_id);
  ASSERT_GT(frame, 0u);
  auto child = spawn_child("read");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(read_file(report()), std::to_string(frame) + " eut2 " + std::to_string(session));
}

TEST_F(PluginInterop, LinkControlsAreReplayedIntoTheGame) {
  start_game();
  auto link = shm::ShmLink::create(std::nullopt);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->connect(false));
  ASSERT_TRUE(link->acquire_control(false));
  ASSERT_TRUE(link->set_controls(0.5, 0.8, 0.0, 0.0));
  ASSERT_TRUE(link->set_button("lblinker", true));
  host().input_frame();
  EXPECT_FLOAT_EQ(host().inputs().axes[0], -0.5f);  // the game's steering axis is negated
  EXPECT_FLOAT_EQ(host().inputs().axes[1], 0.8f);
  EXPECT_TRUE(host().inputs().buttons[*shm::button_index("lblinker")]);

  link->release_control();
  host().input_frame();
  EXPECT_FLOAT_EQ(host().inputs().axes[1], 0.0f);
  EXPECT_FALSE(host().inputs().buttons[*shm::button_index("lblinker")]);
}

TEST_F(PluginInterop, KilledControllerIsNeutralisedAfter2000Ms) {
  start_game();
  auto child = spawn_child("drive");
  ASSERT_TRUE(child);
  for (int i = 0; i < 500 && read_file(report()) != "ready"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(read_file(report()), "ready");
  host().input_frame();
  EXPECT_FLOAT_EQ(host().inputs().axes[1], 1.0f);
  // While the controller lives, its keepalive (every 500 ms of real time) keeps the heartbeat
  // moving, so even 1500 ms steps of game time between input frames never go stale.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(600ms);
    clock_.advance(1500ms);
    host().input_frame();
    EXPECT_FLOAT_EQ(host().inputs().axes[1], 1.0f) << "beat " << i;
  }

  child.reset();  // killed and reaped: its keepalive is gone with it
  host().input_frame();  // sees the last heartbeat the controller ever wrote
  clock_.advance(2000ms);
  host().input_frame();
  EXPECT_FLOAT_EQ(host().inputs().axes[1], 1.0f) << "still within the 2000 ms heartbeat rule";
  clock_.advance(1ms);
  host().input_frame();
  EXPECT_FLOAT_EQ(host().inputs().axes[1], 0.0f);
  EXPECT_TRUE(host().logged("[tarvossa] AI client heartbeat stale - controls neutralized"));
}

}  // namespace
}  // namespace drovara::testing
