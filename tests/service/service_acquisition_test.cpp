/*
 * Checks how several users share one controller through a loopback port, with host and clients all
 * living in the test process. The acquisition that gets the port hosts the controller its factory
 * makes; a later one connects to that host and leaves its own factory unused. A ServiceEnv has to
 * exist before the first acquisition, because the port and the key folder come from the
 * environment it sets. The fake's call list then shows what reached the controller and in which
 * order. The last tests call host_service directly with a bound listener, to reach failures of the
 * hosting step.
 */
#include "service/service_acquisition.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/logging.hpp"
#include "service/remote_autopilot.hpp"
#include "service_env.hpp"
#include "support/fake_autopilot.hpp"
#include "support/log_capture.hpp"

namespace drovara::service {
namespace {

using testing::FakeAutopilot;

// Stands in where an acquisition has to join a running host: if it hosted instead, the handle
// would carry this error and the test's ASSERT would print it.
AutopilotFactory refusing_factory() {
  return []() -> util::Result<drive::AutopilotHandle> { return util::fail("must not host"); };
}

TEST(ResolveRpcPort, ReadsTarvossaPort) {
  // Unset and blank values give the default silently, while spaces around the number, a plus sign
  // and leading zeros are accepted. 0 and 65536 lie just outside the valid range 1 to 65535, and
  // the twenty-digit value does not fit even 64 bits, so it must be rejected rather than wrapped.
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
    bool warns;
  } const cases[] = {
      {std::nullopt, 48652, false}, {"", 48652, false},       {"   ", 48652, false},  {" 5000 ", 5000, false},
      {"+5000", 5000, false},       {"00080", 80, false},     {"65535", 65535, false}, {"0", 48652, true},
      {"-1", 48652, true},          {"65536", 48652, true},   {"50a", 48652, true},  {"+", 48652, true},
      {"99999999999999999999", 48652, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    testing::ScopedEnv env;
    if (c.value) env.set("TARVOSSA_PORT", *c.value);
    else env.unset("TARVOSSA_PORT");
    // A new capture for each case keeps one row's warning out of the next row's count.
    testing::LogCapture log;
    EXPECT_EQ(resolve_rpc_port(), c.port);
    const auto warnings = log.messages(config::LogLevel::warn);
    if (c.warns) {
      // Dereferencing the value is valid only because each row that warns has one; an unset row
      // must keep warns false.
      EXPECT_EQ(warnings, std::vector<std::string>{fmt::format("Invalid TARVOSSA_PORT '{}'; falling back to 48652", *c.value)});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(AcquireService, FirstHostsAndTheSecondDrivesTheFirstsController) {
  testing::ServiceEnv env;
  auto fake = std::make_shared<FakeAutopilot>();
  auto host = acquire_service(testing::factory_of(fake));
  ASSERT_TRUE(host) << host.error().message;
  EXPECT_TRUE((*host)->hosting());
  EXPECT_EQ((*host)->server()->address().port, env.port);
  // Acquiring starts the controller and does nothing else to it.
  EXPECT_EQ(fake->calls(), std::vector<std::string>{"start"});
  EXPECT_TRUE(std::filesystem::exists(env.dir / "tarvossa" / "rpc.key"));

  auto client = acquire_service(refusing_factory());
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_FALSE((*client)->hosting());
  EXPECT_EQ((*client)->server(), nullptr);
  // The client holds no controller of its own, so the fake becoming engaged shows that the call
  // travelled to the host.
  ASSERT_TRUE((*client)->autopilot()->engage());
  EXPECT_TRUE(fake->engaged());
}

TEST(AcquireService, ClosingAClientLeavesTheHostAndItsOtherClients) {
  testing::ServiceEnv env;
  auto fake = std::make_shared<FakeAutopilot>();
  auto host = acquire_service(testing::factory_of(fake));
  ASSERT_TRUE(host);
  auto a = acquire_service(refusing_factory());
  auto b = acquire_service(refusing_factory());
  ASSERT_TRUE(a && b);
  // Copied before the close, so the next call goes through an autopilot that a caller still holds
  // after its handle was closed.
  const auto kept = (*a)->autopilot();
  (*a)->close();
  EXPECT_TRUE((*a)->closed());
  EXPECT_EQ(kept->engage().error().message, kRemoteClosedText);
  EXPECT_TRUE((*b)->autopilot()->engage());
  // The single "engage" is b's; the refused one from a never reached the controller.
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"start", "engage"}));
}

TEST(AcquireService, ClosingTheHostStopsItsControllerAndCutsItsClients) {
  testing::ServiceEnv env;
  auto fake = std::make_shared<FakeAutopilot>();
  auto host = acquire_service(testing::factory_of(fake));
  ASSERT_TRUE(host);
  auto client = acquire_service(refusing_factory());
  ASSERT_TRUE(client);
  (*host).reset();  // dropping the handle closes it
  // The stop is already recorded when reset returns, so closing waits for the controller to be
  // stopped.
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_FALSE((*client)->autopilot()->engage());
}

TEST(AcquireService, ANewProcessHostsAfterTheHostExits) {
  testing::ServiceEnv env;
  auto first = std::make_shared<FakeAutopilot>();
  auto host = acquire_service(testing::factory_of(first));
  ASSERT_TRUE(host);
  auto client = acquire_service(refusing_factory());
  ASSERT_TRUE(client);
  (*host)->close();

  // A separate fake for the new host, so its calls cannot be mixed up with those of the first.
  auto second = std::make_shared<FakeAutopilot>();
  auto rehost = acquire_service(testing::factory_of(second));
  ASSERT_TRUE(rehost) << rehost.error().message;
  EXPECT_TRUE((*rehost)->hosting());
  // The old client's next action fails on its dead connection (an action is never resent); the
  // one after it reaches the new host.
  EXPECT_FALSE((*client)->autopilot()->set_camera(1));
  EXPECT_TRUE((*client)->autopilot()->set_camera(5));
  // The two cameras differ on purpose: 5 without 1 proves that the failed action was not sent
  // again after the reconnect.
  EXPECT_EQ(second->calls(), (std::vector<std::string>{"start", "set_camera 5"}));
}

TEST(AcquireService, HoldersThatJustLeftAreReplacedOnTheRetry) {
  testing::ServiceEnv env;
  // Occupies the port without serving it, like a holder that is about to exit.
  auto held = LoopbackListener::bind(env.port);
  ASSERT_EQ(held.kind, LoopbackListener::Kind::listener);
  ServiceOptions options;
  // Runs once the port was found in use and frees it, so the retry can bind and host. It captures
  // by reference, so held must outlive the acquisition.
  options.after_port_in_use = [&] { held.listener.reset(); };
  auto fake = std::make_shared<FakeAutopilot>();
  auto handle = acquire_service(testing::factory_of(fake), options);
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_TRUE((*handle)->hosting());
}

TEST(AcquireService, AForeignListenerThatNeverAnswersIsReported) {
  testing::ServiceEnv env;
  // Bound but never served, so a request sent to it gets no reply and the wait ends by timeout.
  auto foreign = LoopbackListener::bind(env.port);
  ASSERT_EQ(foreign.kind, LoopbackListener::Kind::listener);
  auto fake = std::make_shared<FakeAutopilot>();
  auto handle = acquire_service(testing::factory_of(fake));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message,
            fmt::format("port {} is occupied by an unresponsive or incompatible service: RPC response timed out after 750 ms",
                        env.port));
  // Without the port nothing may be hosted, so the controller was not even started.
  EXPECT_TRUE(fake->calls().empty());
}

TEST(HostService, AFailingRandomSourceStopsTheControllerCleanly) {
  testing::ServiceEnv env;
  auto bound = LoopbackListener::bind(env.port);
  ASSERT_EQ(bound.kind, LoopbackListener::Kind::listener);
  RpcServerOptions options;
  options.identity_random = [](std::span<std::uint8_t>) -> util::Status { return util::fail("no entropy"); };
  auto fake = std::make_shared<FakeAutopilot>();
  auto handle = host_service(std::move(bound.listener), testing::factory_of(fake), RpcKey::generate(), options);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message, "failed to create server identity: no entropy");
  // The identity is made after the controller has started, so this failure has to undo the start.
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"start", "stop"}));
  // The listener was closed with the failure: the port can be bound again.
  EXPECT_EQ(LoopbackListener::bind(env.port).kind, LoopbackListener::Kind::listener);
}

TEST(HostService, AControllerThatCannotBeMadeIsAnError) {
  testing::ServiceEnv env;
  auto bound = LoopbackListener::bind(env.port);
  ASSERT_EQ(bound.kind, LoopbackListener::Kind::listener);
  auto handle = host_service(std::move(bound.listener), refusing_factory(), RpcKey::generate());
  ASSERT_FALSE(handle);
  // The factory's own error comes through unchanged, with no prefix added.
  EXPECT_EQ(handle.error().message, "must not host");
}

}  // namespace
}  // namespace drovara::service
