/*
 * Feeds run_mcp_mode a scripted session, one JSON request per line, and checks the reply lines
 * together with what reached the controller. The environment object has to exist before the run,
 * because it supplies the key folder, the service port and the shared section's name through
 * variables. A factory that counts its calls shows whether a controller was made, and a fake one
 * records the order of the calls it gets. The first test uses tools that need the controller, the
 * second stays with requests that do not.
 */
#include "app/mcp_mode.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/line_socket.hpp"
#include "support/fake_autopilot.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using Calls = std::vector<std::string>;

// The key file in a fresh folder, a service port free a moment ago, and a shared section that no
// game publishes.
struct McpModeEnv {
  McpModeEnv() {
    env.set("APPDATA", dir.path().string());
    env.set("TARVOSSA_SHM", testing::unique_name("drovara-mcp-mode"));
    // Port 0 lets the system pick a free one. The listener lives until the constructor returns,
    // after which the hosted service can bind the same number.
    auto bound = service::LoopbackListener::bind(0);
    EXPECT_EQ(bound.kind, service::LoopbackListener::Kind::listener) << bound.error;
    port = bound.listener->address().port;
    env.set("TARVOSSA_PORT", std::to_string(port));
  }
  // Members are destroyed in reverse order, so env goes before the folder its APPDATA points to.
  testing::TempDir dir;
  testing::ScopedEnv env;
  std::uint16_t port = 0;
};

std::vector<util::Json> reply_lines(const std::string& out) {
  std::vector<util::Json> replies;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto reply = util::parse_json(line);
    EXPECT_TRUE(reply) << line;
    if (reply) replies.push_back(std::move(reply).value());
  }
  return replies;
}

TEST(McpMode, ServesTheSessionAndHostsTheControllerOnlyWhenAToolNeedsIt) {
  McpModeEnv env;
  auto fake = std::make_shared<testing::FakeAutopilot>();
  int made = 0;
  const service::AutopilotFactory factory = [&]() -> util::Result<drive::AutopilotHandle> {
    ++made;
    return drive::AutopilotHandle(fake);
  };
  std::istringstream in(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_telemetry"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"drive","arguments":{"steer":0.25}}})"
      "\n");
  std::ostringstream out;
  ASSERT_TRUE(run_mcp_mode(in, out, factory));

  const auto replies = reply_lines(out.str());
  ASSERT_EQ(replies.size(), 4U) << out.str();
  // Five lines go in and four replies come out: the notification has no id and gets no answer, so
  // ids 1 to 4 line up with the indices.
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i]["id"], i + 1);
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(replies[1]["result"]["tools"].size(), 21U);
  // No game publishes the section: the telemetry comes from the hosted controller.
  EXPECT_EQ(replies[2]["result"]["isError"], false);
  EXPECT_EQ(replies[3]["result"]["isError"], false);

  // Two tool calls share one controller, and release comes before stop when the session ends.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(fake->calls(), (Calls{"start", "telemetry", "set_controls steer=0.25 throttle=none brake=none clutch=none",
                                  "release", "stop"}));
  // The hosted service was closed with the session: the port is free again.
  EXPECT_EQ(service::LoopbackListener::bind(env.port).kind, service::LoopbackListener::Kind::listener);
}

TEST(McpMode, ListingAndPingingTouchNeitherTheControllerNorThePort) {
  McpModeEnv env;
  int made = 0;
  const service::AutopilotFactory factory = [&]() -> util::Result<drive::AutopilotHandle> {
    ++made;
    return util::fail("must not be made");
  };
  // The last request has no newline after it and must still be answered.
  std::istringstream in("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"tools/list\"}");
  std::ostringstream out;
  ASSERT_TRUE(run_mcp_mode(in, out, factory));
  EXPECT_EQ(reply_lines(out.str()).size(), 2U);
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(std::filesystem::exists(env.dir / "tarvossa" / "rpc.key"));
}

}  // namespace
}  // namespace drovara::app
