#pragma once
// A backend state over the FakeAutopilot whose outgoing messages are recorded, with helpers that
// feed it the application's messages the way the session does.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deck/backend_state.hpp"
#include "deck/deck_events.hpp"
#include "deck/key_worker.hpp"
#include "deck/session.hpp"
#include "support/fake_autopilot.hpp"
#include "support/log_capture.hpp"
#include "util/json.hpp"

namespace drovara::deck {

// A JSON text the backend sent, as a value; a test failure for text that is not JSON.
inline util::Json parsed_json(const std::string& text) {
  auto value = util::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : util::Json();
}

// What a key or dial answers on the context: "showOk" or "showAlert", as sent.
inline std::string sent_ok(const std::string& context) { return R"({"context":")" + context + R"(","event":"showOk"})"; }
inline std::string sent_alert(const std::string& context) {
  return R"({"context":")" + context + R"(","event":"showAlert"})";
}

class SentMessages {
 public:
  void push(std::string text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(texts_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

class DeckTest : public ::testing::Test {
 protected:
  explicit DeckTest(drive::AutopilotHandle autopilot = nullptr)
      : state_(std::make_shared<actions::BackendState>(
            autopilot ? autopilot : drive::AutopilotHandle(fake_),
            [sent = sent_](std::string text) { sent->push(std::move(text)); }, false)) {}

  void feed(const std::string& text) { plugin::dispatch_message(*state_, text, keys_, dials_); }
  void appear(const std::string& context, const std::string& kind, const std::string& settings = "{}") {
    feed(R"({"event":"willAppear","context":")" + context + R"(","action":"com.fenwardesoftware.drovara.)" + kind +
         R"(","payload":{"settings":)" + settings + "}}");
  }
  // A key event as the session queues it, handled at once by the worker's code.
  void press(const std::string& context, bool down = true) {
    feed(std::string(R"({"event":")") + (down ? "keyDown" : "keyUp") + R"(","context":")" + context + R"("})");
    while (auto event = keys_.try_recv()) actions::handle_key_event(*state_, *event);
  }
  std::uint64_t generation_of(const std::string& context) {
    std::lock_guard lock(state_->state_lock);
    return state_->contexts.at(context).generation;
  }

  std::shared_ptr<testing::FakeAutopilot> fake_ = std::make_shared<testing::FakeAutopilot>();
  std::shared_ptr<SentMessages> sent_ = std::make_shared<SentMessages>();
  std::shared_ptr<actions::BackendState> state_;
  plugin::KeyQueue keys_;
  plugin::DialQueue dials_;
  testing::LogCapture log_;
};

}  // namespace drovara::deck
