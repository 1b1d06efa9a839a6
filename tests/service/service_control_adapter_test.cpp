#include "service/service_control_adapter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/mcp_server.hpp"
#include "service/remote_autopilot.hpp"
#include "service_env.hpp"
#include "support/fake_autopilot.hpp"
#include "util/json.hpp"

namespace drovara::service {
namespace {

using testing::FakeAutopilot;
using Calls = std::vector<std::string>;

TEST(SharedControlService, FirstHostsLaterOnesJoinAndClosingAClientKeepsTheHost) {
  testing::ServiceEnv env;
  auto fake = std::make_shared<FakeAutopilot>();
  const auto acquire = acquire_shared_service(testing::factory_of(fake));

  auto host = acquire();
  ASSERT_TRUE(host) << host.error().message;
  EXPECT_EQ(&(*host)->autopilot(), fake.get());  // hosted in this process: the controller itself
  auto client = acquire();
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_NE(&(*client)->autopilot(), fake.get());
  ASSERT_TRUE((*client)->autopilot().tap("horn", 0.1));

  (*client)->close();
  // The closed client still answers, with a refusal, and the host serves on.
  EXPECT_EQ((*client)->autopilot().engage().error().message, kRemoteClosedText);
  EXPECT_EQ(fake->calls(), (Calls{"start", "tap horn 0.1"}));

  (*host)->close();
  (*host)->close();
  EXPECT_EQ(fake->calls(), (Calls{"start", "tap horn 0.1", "stop"}));
}

// The MCP's press_button holds the button as long in a session that reaches the controller over
// the service as in the session that hosts it: the service keeps the controller's own rule.
TEST(SharedControlService, PressButtonTimesAreTheSameForTheHostAndAClient) {
  testing::ServiceEnv env;
  auto fake = std::make_shared<FakeAutopilot>();
  mcp::McpServer host({acquire_shared_service(testing::factory_of(fake)), nullptr});
  mcp::McpServer client({acquire_shared_service(testing::factory_of(fake)), nullptr});
  ASSERT_EQ(&host.service().value()->autopilot(), fake.get());
  ASSERT_NE(&client.service().value()->autopilot(), fake.get());
  for (mcp::McpServer* session : {&host, &client}) {
    for (const double seconds : {0.3, 1.0, 5.0}) {
      fake->clear_calls();
      const auto pressed = session->call_tool("press_button", util::Json{{"name", "horn"}, {"hold_seconds", seconds}});
      ASSERT_TRUE(pressed) << seconds << ": " << pressed.error().message;
      // 5 s is clamped to the tool's 2 s.
      EXPECT_EQ(fake->calls(), (Calls{seconds > 2 ? "tap horn 2" : "tap horn " + util::format_shortest(seconds)}));
    }
  }
}

TEST(SharedControlService, DroppingTheServiceClosesTheHandle) {
  testing::ServiceEnv env;
  auto fake = std::make_shared<FakeAutopilot>();
  const auto acquire = acquire_shared_service(testing::factory_of(fake));
  {
    auto host = acquire();
    ASSERT_TRUE(host);
  }
  EXPECT_EQ(fake->calls(), (Calls{"start", "stop"}));
  // The port is free again: the next acquisition hosts anew.
  auto again = acquire();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(&(*again)->autopilot(), fake.get());
}

TEST(SharedControlService, AFailedHostStepGivesItsTextAndIsTriedAgain) {
  testing::ServiceEnv env;
  int attempts = 0;
  const auto acquire = acquire_shared_service([&]() -> util::Result<drive::AutopilotHandle> {
    ++attempts;
    return util::fail("no game link");
  });
  for (int i = 0; i < 2; ++i) {
    auto out = acquire();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "no game link");
  }
  EXPECT_EQ(attempts, 2);
}

// The session over the real acquisition: a tool hosts the controller on the service port, and the
// end of the session releases the controls it used and stops the controller it hosted.
TEST(SharedControlService, McpSessionHostsOnFirstToolAndReleasesAndStopsAtTheEnd) {
  testing::ServiceEnv env;
  auto fake = std::make_shared<FakeAutopilot>();
  {
    mcp::McpServer session({acquire_shared_service(testing::factory_of(fake)), nullptr});
    EXPECT_TRUE(fake->calls().empty());
    const auto out = session.call_tool("drive", util::parse_json(R"({"throttle":0.25})").value());
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(session.holds_service());
  }
  EXPECT_EQ(fake->calls(),
            (Calls{"start", "set_controls steer=none throttle=0.25 brake=none clutch=none", "release", "stop"}));
}

}  // namespace
}  // namespace drovara::service
