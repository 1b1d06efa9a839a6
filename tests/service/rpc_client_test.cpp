#include "service/rpc_client.hpp"

#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace drovara::service {
namespace {

using std::chrono::milliseconds;

TEST(RpcClient, NothingListeningIsARefusalNotAHandshakeFailure) {
  std::uint16_t port = 0;
  {
    auto bound = LoopbackListener::bind(0);
    ASSERT_EQ(bound.kind, LoopbackListener::Kind::listener);
    port = bound.listener->address().port;
  }
  auto r = RpcClient::connect(ServiceAddress{port}, RpcKey::generate());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().handshake_failed);
  EXPECT_EQ(r.error().message.rfind("connection refused at 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << r.error().message;
}

TEST(RpcClient, SilentListenerTimesOutTheHello) {
  auto bound = LoopbackListener::bind(0);  // listens, never accepts: the connect completes, no reply
  ASSERT_EQ(bound.kind, LoopbackListener::Kind::listener);
  RpcClientOptions options;
  options.receive_timeout = milliseconds(150);
  auto r = RpcClient::connect(bound.listener->address(), RpcKey::generate(), options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().handshake_failed);
  EXPECT_EQ(r.error().message, "RPC response timed out after 150 ms");
}

TEST(RpcClient, PortTakenTwiceIsInUse) {
  auto first = LoopbackListener::bind(0);
  ASSERT_EQ(first.kind, LoopbackListener::Kind::listener);
  auto second = LoopbackListener::bind(first.listener->address().port);
  EXPECT_EQ(second.kind, LoopbackListener::Kind::in_use);
}

TEST(RpcClient, ShutdownRefusesLaterRequests) {
  testing::ServiceFixture f;
  auto c = f.connect();
  ASSERT_TRUE(c);
  c->shutdown();
  auto r = c->request({{"cmd", "echo"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "client connection is closed");
  EXPECT_FALSE(r.error().remote);
}

}  // namespace
}  // namespace drovara::service
