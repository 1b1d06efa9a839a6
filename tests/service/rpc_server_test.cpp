#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace drovara::service {
namespace {

using testing::ServiceFixture;

TEST(RpcServer, HandshakeGivesIdentityAndCommandsRoundTrip) {
  ServiceFixture f;
  auto a = f.connect();
  ASSERT_TRUE(a);
  const auto& id = a->identity();
  EXPECT_EQ(id["product"], "com.fenwardesoftware.drovara");
  EXPECT_EQ(id["protocol"], 4);
  EXPECT_EQ(id["session"], (util::Json{{"game", "eut2"}}));
  EXPECT_EQ(id["session_id"], 1);
  auto reply = a->request({{"cmd", "echo"}, {"value", 5}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["echo"], 5);
}

}  // namespace
}  // namespace drovara::service
