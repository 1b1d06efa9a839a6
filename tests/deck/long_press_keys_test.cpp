// The rest-stop, fuel-stop and self-improvement keys, with the press length taken from the parse
// times the session stamped on keyDown and keyUp.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "deck_fixture.hpp"

namespace drovara::deck {
namespace {

using Calls = std::vector<std::string>;
using util::Json;
using namespace std::chrono_literals;

// Feeds key events with made-up times straight to the handler. A press of two seconds costs no
// waiting, and the result does not depend on how fast the test runs.
class LongPressKeyTest : public DeckTest {
 protected:
  // keyDown at t0 and keyUp `held` later, as the session would have stamped them.
  void press_for(const std::string& context, std::chrono::milliseconds held) {
    const auto t0 = actions::SteadyTime{} + 100s;
    // Both events need the context's current generation, or the handler would drop them as
    // belonging to an earlier appearance.
    const auto generation = generation_of(context);
    actions::handle_key_event(*state_, plugin::KeyEvent{context, generation, true, t0});
    actions::handle_key_event(*state_, plugin::KeyEvent{context, generation, false, t0 + held});
  }
};

// A press is long from 500 ms on: 490 ms is short and 500 ms already long. For the stop keys a
// short press goes by the mode and a long one flips auto_enabled. The self-improvement key flips
// its switch on a short press and makes a different call, without a get, on a long one.
TEST_F(LongPressKeyTest, ThePressLengthDecidesTheAction) {
  struct Case {
    const char* kind;
    Json status;  // what the get operation answers; null: it fails
    std::chrono::milliseconds held;
    Calls calls;
    bool show_ok;
  };
  // With searching or approaching a short press sends "none false true"; with idle, snoozed, a
  // mode that is no text, or no answer it sends "none true false". A long press with no answer
  // turns the automatic mode off.
  const Case cases[] = {
      {"reststop", Json{{"mode", "idle"}}, 490ms, {"get_rest_stop", "set_rest_stop none true false"}, true},
      {"reststop", Json{{"mode", "searching"}}, 100ms, {"get_rest_stop", "set_rest_stop none false true"}, true},
      {"reststop", Json{{"mode", "snoozed"}}, 0ms, {"get_rest_stop", "set_rest_stop none true false"}, true},
      {"reststop", Json{{"mode", 3}}, 0ms, {"get_rest_stop", "set_rest_stop none true false"}, true},
      {"reststop", Json(), 0ms, {"get_rest_stop", "set_rest_stop none true false"}, true},
      {"reststop", Json{{"auto_enabled", false}}, 500ms, {"get_rest_stop", "set_rest_stop true none false"}, true},
      {"fuelstop", Json{{"auto_enabled", true}}, 500ms, {"get_fuel_stop", "set_fuel_stop false none false"}, true},
      {"fuelstop", Json{{"auto_enabled", false}}, 2000ms, {"get_fuel_stop", "set_fuel_stop true none false"}, true},
      {"fuelstop", Json(), 700ms, {"get_fuel_stop", "set_fuel_stop false none false"}, true},
      {"fuelstop", Json{{"mode", "approaching"}}, 10ms, {"get_fuel_stop", "set_fuel_stop none false true"}, true},
      {"selfimprove", Json{{"enabled", true}}, 100ms, {"get_self_improve", "set_self_improve false false"}, false},
      {"selfimprove", Json{{"enabled", false}}, 100ms, {"get_self_improve", "set_self_improve true false"}, false},
      // Unknown switches to off, never to on.
      {"selfimprove", Json{{"enabled", "yes"}}, 100ms, {"get_self_improve", "set_self_improve false false"}, false},
      {"selfimprove", Json(), 100ms, {"get_self_improve", "set_self_improve false false"}, false},
      {"selfimprove", Json{{"enabled", true}}, 500ms, {"set_self_improve none true"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.status.dump() + " " + std::to_string(c.held.count()));
    const std::string get = c.calls.front();
    // Refusals last across rows, so one left by an earlier row with a null status is lifted before
    // this row sets its own answer.
    fake_->allow(get);
    if (c.status.is_null()) {
      fake_->refuse(get, "planner unavailable");
    } else {
      fake_->set_reply(get, c.status);
    }
    appear("k", c.kind);
    fake_->clear_calls();
    press_for("k", c.held);
    EXPECT_EQ(fake_->calls(), c.calls);
    EXPECT_EQ(sent_->take(), c.show_ok ? std::vector<std::string>{sent_ok("k")} : std::vector<std::string>{});
    // Holds for the rows with a refused get as well: the key falls back to a default action and
    // neither warns nor alerts. A refused set is treated differently, as the last test shows.
    EXPECT_TRUE(log_.messages(config::LogLevel::warn).empty());
  }
}

// keyDown only stores its time; the action is chosen on keyUp. That keyUp also clears the stored
// time and the cached face.
TEST_F(LongPressKeyTest, AKeyDownAloneCallsNothingAndAKeyUpAloneIsShort) {
  appear("k", "fuelstop");
  const auto generation = generation_of("k");
  {
    std::lock_guard lock(state_->state_lock);
    state_->contexts.at("k").face_cache = actions::KeyFace{"x", 0, false};
  }
  actions::handle_key_event(*state_, plugin::KeyEvent{"k", generation, true, actions::SteadyTime{} + 5s});
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_TRUE(sent_->take().empty());
  // A second keyDown restarts the press: 0.3 s from it is short although 1.3 s from the first.
  actions::handle_key_event(*state_, plugin::KeyEvent{"k", generation, true, actions::SteadyTime{} + 6s});
  actions::handle_key_event(*state_, plugin::KeyEvent{"k", generation, false, actions::SteadyTime{} + 6300ms});
  // The fake's own answer leads to the same call as the approaching mode in the table. What
  // matters here is that it is the short-press call and not the one for auto_enabled.
  EXPECT_EQ(fake_->calls(), (Calls{"get_fuel_stop", "set_fuel_stop none false true"}));
  {
    std::lock_guard lock(state_->state_lock);
    EXPECT_FALSE(state_->contexts.at("k").face_cache);  // painted again
    EXPECT_FALSE(state_->contexts.at("k").pressed_at);
  }
  // No keyDown seen: short, however late the keyUp.
  fake_->clear_calls();
  // Had the keyDown of 6 s been kept, this would measure 54 s and count as long. The cleared
  // pressed_at is what makes it short.
  actions::handle_key_event(*state_, plugin::KeyEvent{"k", generation, false, actions::SteadyTime{} + 60s});
  EXPECT_EQ(fake_->calls(), (Calls{"get_fuel_stop", "set_fuel_stop none false true"}));
}

// The stamps give a length of minus one second. It must stay negative and compare below 500 ms;
// taken as an unsigned number it would be a very long press.
TEST_F(LongPressKeyTest, AKeyUpBeforeItsKeyDownIsShort) {
  appear("k", "reststop");
  const auto generation = generation_of("k");
  actions::handle_key_event(*state_, plugin::KeyEvent{"k", generation, true, actions::SteadyTime{} + 10s});
  actions::handle_key_event(*state_, plugin::KeyEvent{"k", generation, false, actions::SteadyTime{} + 9s});
  EXPECT_EQ(fake_->calls(), (Calls{"get_rest_stop", "set_rest_stop none true false"}));
}

TEST_F(LongPressKeyTest, AFailedSetAlertsAndTheFaceIsSentAgain) {
  appear("k", "selfimprove");
  fake_->refuse("set_self_improve", "self-improvement is not available");
  // 600 ms is a long press, so the refused set is the only operation called and there is no failed
  // get to confuse it with.
  press_for("k", 600ms);
  EXPECT_EQ(sent_->take(), std::vector<std::string>{R"({"context":"k","event":"showAlert"})"});
  EXPECT_EQ(log_.messages(config::LogLevel::warn),
            std::vector<std::string>{"selfimprove: self-improvement is not available"});
  std::lock_guard lock(state_->state_lock);
  // The stored time is cleared although the operation failed, so the next press cannot be measured
  // from this one.
  EXPECT_FALSE(state_->contexts.at("k").pressed_at);
}

}  // namespace
}  // namespace drovara::deck
