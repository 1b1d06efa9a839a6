// The autopilot key as a client whose host cannot say whether it is engaged: it lets go of the
// truck, never takes it.

#include <gtest/gtest.h>

#include "deck_fixture.hpp"
#include "remote_host.hpp"

namespace drovara::deck {
namespace {

using util::Json;

// The host's answer to the engagement read lacks the flag.
Json mute_engagement(const Json& request, Json reply) {
  // The reply still reports success, so the client meets a missing field, not a failed request.
  // Replies to other commands pass unchanged, which lets the disengage through.
  return request.value("cmd", "") == "engagement" ? Json{{"ok", true}} : reply;
}

class UnknownEngagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    state_ = std::make_shared<actions::BackendState>(
        host_.client(), [this](std::string text) { sent_.push(std::move(text)); }, true);
    // The key must have appeared before a press of its context "k" can be handled.
    plugin::dispatch_message(
        *state_, R"({"event":"willAppear","context":"k","action":"com.fenwardesoftware.drovara.autopilot"})", keys_,
        dials_);
  }

  // Dispatching only queues the key event; handling it here on the test's thread takes the
  // worker's place, so its effects are complete on return.
  void press() {
    plugin::dispatch_message(*state_, R"({"event":"keyDown","context":"k"})", keys_, dials_);
    auto event = keys_.try_recv();
    ASSERT_TRUE(event);
    actions::handle_key_event(*state_, *event);
  }

  std::shared_ptr<testing::FakeAutopilot> fake_ = std::make_shared<testing::FakeAutopilot>();
  // Declared after fake_, which its initializer uses. Calls recorded by the fake have therefore
  // come through the RPC server.
  RemoteHost host_{fake_, std::make_shared<RewritingDispatcher>(fake_, &mute_engagement)};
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
  // The error of the disengage replaces the message about the unknown state, so there is one
  // warning, not two.
  EXPECT_EQ(log_.messages(config::LogLevel::warn),
            std::vector<std::string>{"autopilot: could not hand over to cruise control"});
  EXPECT_EQ(sent_.take(), std::vector<std::string>{kAlert});
}

TEST_F(UnknownEngagedTest, AHostThatIsGoneIsNeverEngaged) {
  // Stopped only after SetUp has connected the client, so the press meets a lost host.
  host_.server().stop();
  press();
  EXPECT_TRUE(fake_->calls().empty());
  const auto warnings = log_.messages(config::LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("autopilot: ")) << warnings[0];
  // The search also matches "engaged" and "disengaged", so the warning may claim neither.
  EXPECT_EQ(warnings[0].find("engage"), std::string::npos) << warnings[0];
  EXPECT_EQ(sent_.take(), std::vector<std::string>{kAlert});
}

}  // namespace
}  // namespace drovara::deck
