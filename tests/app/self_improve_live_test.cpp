// The live status of the self-improve command against a real hosted service on loopback.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/self_improve_command.hpp"
#include "service/rpc_auth.hpp"
#include "service/service_acquisition.hpp"
#include "support/fake_autopilot.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

namespace fs = std::filesystem;

class LiveStatus : public ::testing::Test {
 protected:
  LiveStatus() {
    env_.set("APPDATA", dir_.path().string());
    // Port 0 lets the system choose a free port. The listener goes out of scope with the
    // constructor, so only the number is kept, for a service to take or for nobody to answer on.
    auto bound = service::LoopbackListener::bind(0);
    EXPECT_EQ(bound.kind, service::LoopbackListener::Kind::listener);
    env_.set("TARVOSSA_PORT", std::to_string(bound.listener->address().port));
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(LiveStatus, AsksTheHostedControllerOverTheService) {
  auto fake = std::make_shared<testing::FakeAutopilot>();
  auto handle = service::acquire_service([fake]() -> util::Result<drive::AutopilotHandle> { return drive::AutopilotHandle(fake); });
  ASSERT_TRUE(handle) << handle.error().message;
  const auto live = live_self_improve_status();
  ASSERT_TRUE(live);
  // The fallback for an offline status has "enabled" true, so false shows that the answer came
  // from the fake controller.
  EXPECT_NE(util::dump_compact(*live).find("\"enabled\":false"), std::string::npos) << util::dump_compact(*live);
}

TEST_F(LiveStatus, NoKeyFileMeansNoServiceAndNoFileWritten) {
  EXPECT_FALSE(live_self_improve_status());
  const auto key = service::default_rpc_key_path();
  ASSERT_TRUE(key);
  // Asking for the status must not create the key as a side effect.
  EXPECT_FALSE(fs::exists(*key));
}

// With a key present, the missing key file can no longer explain the empty result; it has to come
// from the unanswered port.
TEST_F(LiveStatus, NothingListeningGivesNothing) {
  ASSERT_TRUE(service::load_or_create_rpc_key());  // a key exists, but no host runs
  EXPECT_FALSE(live_self_improve_status());
}

}  // namespace
}  // namespace drovara::app
