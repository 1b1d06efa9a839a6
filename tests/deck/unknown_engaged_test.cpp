// The autopilot key as a client whose host cannot say whether it is engaged: it lets go of the
// truck, never takes it.

#include <gtest/gtest.h>

#include "deck_fixture.hpp"
#include "service/dispatcher.hpp"
#include "service/rpc_auth.hpp"
#include "service/rpc_server.hpp"
#include "service/service_acquisition.hpp"
#include "support/temp_env.hpp"

namespace drovara::deck {
namespace {

using util::Json;

// The host's real dispatcher, except that its answer to the engagement read lacks the flag.
class MuteEngagement final : public service::RpcDispatcher {
 public:
  explicit MuteEngagement(drive::AutopilotHandle autopilot)
      : inner_(std::make_shared<service::CommandDispatcher>(std::move(autopilot))) {}
  util::Result<Json> dispatch(service::RpcServerState& server, const Json& request, std::uint64_t client) override {
    if (request.value("cmd", "") == "engagement") return Json{{"ok", true}};
    return inner_->dispatch(server, request, client);
  }
  util::Result<std::string> dispatch_text(service::RpcServerState& server, const Json& request,
                                          std::uint64_t client) override {
    if (request.value("cmd", "") == "engagement") return std::string(R"({"ok":true})");
    return inner_->dispatch_text(server, request, client);
  }
  void client_disconnected(service::RpcServerState& server, std::uint64_t client) override {
    inner_->client_disconnected(server, client);
  }
  util::Result<Json> status() override { return inner_->status(); }

 private:
  std::shared_ptr<service::CommandDispatcher> inner_;
};

class UnknownEngagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (dir_ / "appdata").string());
    auto bound = service::LoopbackListener::bind(0);
    ASSERT_TRUE(bound.listener);
    const auto port = bound.listener->address().port;
    env_.set("TARVOSSA_PORT", std::to_string(port));
    auto key = service::load_or_create_rpc_key();
    ASSERT_TRUE(key) << key.error().message;
    auto server = service::RpcServer::start(std::move(bound.listener), std::make_shared<MuteEngagement>(fake_), *key);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    auto client = service::acquire_service(
        []() -> util::Result<drive::AutopilotHandle> { return util::fail("the test hosts"); });
    ASSERT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
    ASSERT_FALSE(client_->hosting());
    state_ = std::make_shared<actions::BackendState>(
        client_->autopilot(), [this](std::string text) { sent_.push(std::move(text)); }, true);
    plugin::dispatch_message(
        *state_, R"({"event":"willAppear","context":"k","action":"com.fenwardesoftware.drovara.autopilot"})", keys_,
        dials_);
  }

  void press() {
    plugin::dispatch_message(*state_, R"({"event":"keyDown","context":"k"})", keys_, dials_);
    auto event = keys_.try_recv();
    ASSERT_TRUE(event);
    actions::handle_key_event(*state_, *event);
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<testing::FakeAutopilot> fake_ = std::make_shared<testing::FakeAutopilot>();
  std::unique_ptr<service::RpcServer> server_;
  std::unique_ptr<service::ServiceHandle> client_;
  SentMessages sent_;
  std::shared_ptr<actions::BackendState> state_;
  plugin::KeyQueue keys_;
  plugin::DialQueue dials_;
  testing::LogCapture log_;
};

const char* const kAlert = R"({"context":"k","event":"showAlert"})";

TEST_F(UnknownEngagedTest, AnUnknownStateDisengagesAndSaysSo) {
  press();
  EXPECT_EQ(fake_->calls(), std::vector<std::string>{"disengage"});
  EXPECT_EQ(log_.messages(config::LogLevel::warn),
            std::vector<std::string>{
                "autopilot: engaged state unknown (missing boolean 'engaged' in response); disengaged"});
  EXPECT_EQ(sent_.take(), std::vector<std::string>{kAlert});
}

TEST_F(UnknownEngagedTest, AFailedDisengageReportsItsOwnError) {
  fake_->refuse("disengage", "could not hand over to cruise control");
  press();
  EXPECT_EQ(fake_->calls(), std::vector<std::string>{"disengage"});
  EXPECT_EQ(log_.messages(config::LogLevel::warn),
            std::vector<std::string>{"autopilot: could not hand over to cruise control"});
  EXPECT_EQ(sent_.take(), std::vector<std::string>{kAlert});
}

TEST_F(UnknownEngagedTest, AHostThatIsGoneIsNeverEngaged) {
  server_->stop();
  press();
  EXPECT_TRUE(fake_->calls().empty());
  const auto warnings = log_.messages(config::LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("autopilot: ")) << warnings[0];
  EXPECT_EQ(warnings[0].find("engage"), std::string::npos) << warnings[0];
  EXPECT_EQ(sent_.take(), std::vector<std::string>{kAlert});
}

}  // namespace
}  // namespace drovara::deck
