// The MCP session's own telemetry link over a real shared section written by the plug-in side.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drive/local_autopilot.hpp"
#include "mcp_fakes.hpp"
#include "platform/process.hpp"
#include "service/mcp_server.hpp"
#include "service/mcp_telemetry.hpp"
#include "service/service_control_adapter.hpp"
#include "service_env.hpp"
#include "shm/layout.hpp"
#include "support/plugin_side.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::service::mcp {
namespace {

namespace dt = drovara::testing;

class McpShmLink : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("LOCALAPPDATA", dir.path().string());
    env.unset("TARVOSSA_SHM");
  }

  std::unique_ptr<dt::PluginSide> plugin() {
    dt::PluginSide::Options o;
    o.game_process_id = platform::current_process_id();  // a live game process
    auto side = std::make_unique<dt::PluginSide>(base + ".eut2", o);
    side->set<float>(shm::off::speed_ms, 25.0F);
    side->set<float>(shm::off::nav_distance_m, 12300.0F);
    side->set<std::uint8_t>(shm::off::job_active, 1);
    side->set_text(shm::off::job_cargo, shm::width::job_cargo, "Steel");
    side->set_text(shm::off::job_source_city, shm::width::job_source_city, "Berlin");
    side->next_frame();
    side->publish();
    return side;
  }

  McpDeps deps() {
    auto d = fakes.deps();
    d.open_telemetry_link = shm_telemetry_link_factory(base);
    return d;
  }

  dt::TempDir dir;
  dt::ScopedEnv env;
  std::string base = "Local\\" + dt::unique_name("mcp-test");
  dt::FakeSession fakes;
};

TEST_F(McpShmLink, ViewsReadThePluginsSection) {
  const auto side = plugin();
  McpServer session(deps());
  const auto status = session.call_tool("get_status", util::Json::object());
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE((*status)["connected"].get<bool>());
  EXPECT_EQ((*status)["speed_kmh"], 90.0);
  EXPECT_EQ((*status)["nav_distance_km"], 12.3);

  const auto job = session.call_tool("get_job", util::Json::object());
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)["cargo"], "Steel");
  EXPECT_EQ((*job)["from"], "Berlin");
  EXPECT_TRUE((*job)["active"].get<bool>());

  const auto telemetry = session.call_tool("get_telemetry", util::Json::object());
  ASSERT_TRUE(telemetry.has_value());
  EXPECT_EQ((*telemetry)["game_id"], "eut2");
  EXPECT_TRUE(telemetry->contains("flags"));
  EXPECT_TRUE(session.holds_telemetry_link());
}

TEST_F(McpShmLink, NoPluginMeansNotRunningAndTheControllerIsAsked) {
  McpServer session(deps());
  const auto status = session.call_tool("get_status", util::Json::object());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(util::dump_compact(*status),
            R"({"autopilot_engaged":false,"connected":false,"error":"game telemetry plugin not running"})");
  EXPECT_FALSE(session.holds_telemetry_link());
  EXPECT_EQ(fakes.controller->acquisitions, 1);
}

TEST_F(McpShmLink, AWedgedPluginReportsTheLinksText) {
  const auto side = plugin();
  McpServer session(deps());
  ASSERT_TRUE(session.read_telemetry().has_value());
  side->wedge();
  const auto read = session.read_telemetry();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "telemetry seqlock never settled - plugin wedged?");
}

// The first tool of a session that makes this process host the controller is a drive: it must
// reach the game, not race the controller loop's first attach to it, and stay there while the
// loop runs on. The game gives what the controller needs to keep the controls (the speed and the
// driver's pedals as present channels: without them every loop cycle lets go of the controls)
// and goes on with its frames, so only the drive decides what the game reads.
TEST_F(McpShmLink, TheFirstDriveOfAFreshlyHostedControllerReachesTheGame) {
  dt::ServiceEnv service_env;
  const auto side = plugin();
  side->set_channel(shm::off::speed_ms, 25.0F);
  side->set_channel(shm::off::input_throttle, 0.0F);
  side->set_channel(shm::off::input_brake, 0.0F);
  side->next_frame();
  side->publish();
  env.set("TARVOSSA_SHM", base + ".eut2");
  const AutopilotFactory local = []() -> util::Result<drive::AutopilotHandle> {
    return drive::LocalAutopilot::create().handle();
  };
  McpServer session({acquire_shared_service(local), shm_telemetry_link_factory(base)});
  const auto drove = session.call_tool("drive", util::Json{{"steer", 0.25}});
  ASSERT_TRUE(drove.has_value()) << drove.error().message;
  EXPECT_EQ((*drove)["connected"], true);
  // The game's frames for a while after the drive, each reading the control block as the plug-in
  // does: a loop cycle that let go of the controls would show in the next frames. A reader that
  // met the writer mid-block sees nothing that frame and reads again the next.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int frames_read = 0;
  while (std::chrono::steady_clock::now() < until) {
    side->next_frame();
    side->publish();
    const auto control = side->read_control();
    if (control.consistent) {
      ++frames_read;
      ASSERT_NE(control.block.flags & shm::kControlActive, 0u) << "frame " << frames_read;
      ASSERT_FLOAT_EQ(control.block.steering, 0.25F) << "frame " << frames_read;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(frames_read, 0);
  session.close();
}

}  // namespace
}  // namespace drovara::service::mcp
