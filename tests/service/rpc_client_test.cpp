#include "service/rpc_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "service_fixture.hpp"
#include "support/eventually.hpp"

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

// A host that takes connections from its queue only after the hello's wait: join tries again
// within its window and gets in once the host answers. Without the retry the join ends with the
// first time-out.
TEST(RpcClient, JoinTriesAgainWhenAHelloGoesUnansweredInTheHostsQueue) {
  auto bound = LoopbackListener::bind(0);  // connections wait in its queue until the server starts
  ASSERT_EQ(bound.kind, LoopbackListener::Kind::listener);
  const ServiceAddress address = bound.listener->address();
  const auto key = RpcKey::generate();
  auto dispatcher = std::make_shared<testing::TestDispatcher>(std::make_shared<testing::RecordingController>());
  RpcClientOptions options;
  options.receive_timeout = milliseconds(300);
  options.join_window = milliseconds(5000);  // generous: the server may start late on a loaded machine
  auto server = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(500));  // past the first hello's wait
    return RpcServer::start(std::move(bound.listener), dispatcher, key);
  });
  auto client = RpcClient::join(address, key, options);
  auto started = server.get();
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_TRUE((*client)->request({{"cmd", "echo"}}));
  (*started)->stop();
}

// A command that takes the host a while (a long tap) is awaited that much longer than the
// receive time-out; without that allowance the same wait times out.
TEST(RpcClient, ACommandsOwnWorkExtendsTheWaitForItsReply) {
  testing::ServiceFixture f;
  RpcClientOptions options;
  options.receive_timeout = milliseconds(100);
  for (const bool allowance : {false, true}) {
    // The short receive time-out bounds the hello too, which a busy machine may answer late.
    auto client = RpcClient::connect(f.address, f.key, options);
    for (int attempt = 0; attempt < 50 && !client; ++attempt) client = RpcClient::connect(f.address, f.key, options);
    ASSERT_TRUE(client) << client.error().message;
    f.dispatcher->slow_gate.close();
    auto reply = std::async(std::launch::async, [&] {
      return (*client)->request({{"cmd", "slow_unlocked"}}, allowance ? milliseconds(5000) : milliseconds(0));
    });
    ASSERT_TRUE(testing::eventually([&] { return f.dispatcher->slow_gate.entered(); }));
    if (allowance) {
      // Well past the receive time-out, still waiting.
      EXPECT_EQ(reply.wait_for(milliseconds(300)), std::future_status::timeout);
      f.dispatcher->slow_gate.open();
      EXPECT_TRUE(reply.get());
    } else {
      const auto r = reply.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "RPC response timed out after 100 ms");
      f.dispatcher->slow_gate.open();
    }
  }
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
