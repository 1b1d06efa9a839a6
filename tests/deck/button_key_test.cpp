// The button key's tap and hold modes and the releases of held game buttons, against the
// FakeAutopilot with scripted refusals of single hold calls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "deck/deck_seams.hpp"
#include "deck_fixture.hpp"

namespace drovara::deck {
namespace {

using Calls = std::vector<std::string>;
using Names = std::set<std::string>;

// The accessors copy the shared state under state_lock, so a test compares a snapshot. Two records
// describe a hold from both sides: held maps an input to the contexts holding it, held_buttons
// lists a context's inputs. pending_releases names the inputs whose release failed.
class ButtonKeyTest : public DeckTest {
 protected:
  void hold_key(const std::string& context, const std::string& button) {
    appear(context, "button", R"({"button":")" + button + R"(","hold":true})");
  }
  std::vector<std::string> warnings() { return log_.messages(config::LogLevel::warn); }
  Names held_by(const std::string& context) {
    // at() throws for an unknown context, so ask only about a key that has appeared.
    std::lock_guard lock(state_->state_lock);
    return state_->contexts.at(context).held_buttons;
  }
  std::map<std::string, Names> held() {
    std::lock_guard lock(state_->state_lock);
    return state_->held;
  }
  Names pending() {
    std::lock_guard lock(state_->state_lock);
    return state_->pending_releases;
  }
  void disappear(const std::string& context) {
    feed(R"({"event":"willDisappear","context":")" + context + R"("})");
  }
};

// Only a boolean true makes a hold key, so "yes" still taps. A button that is absent or not a
// string falls back to horn, while an unknown string is an error; names are matched by case, so
// "Horn" is refused.
TEST_F(ButtonKeyTest, TapKeys) {
  struct Case {
    const char* settings;
    Calls calls;               // keyDown then keyUp
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"{}", {"tap horn 0.15"}, {}},
      {R"({"button":"light","hold":"yes"})", {"tap light 0.15"}, {}},
      {R"({"button":7,"hold":false})", {"tap horn 0.15"}, {}},
      // A misconfigured key alerts on both edges and presses nothing.
      {R"({"button":"Horn"})", {}, {"button: unknown button Horn", "button: unknown button Horn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    appear("k", "button", c.settings);
    fake_->clear_calls();
    log_.clear();
    press("k");
    press("k", false);
    EXPECT_EQ(fake_->calls(), c.calls);
    EXPECT_EQ(warnings(), c.warnings);
    // One message per warning, the alert. A tap that works sends nothing, not even showOk.
    EXPECT_EQ(sent_->take().size(), c.warnings.size());
    EXPECT_TRUE(held().empty());
  }
}

// The controller is called only when an input gains its first holder or loses its last: holders go
// from {a} to {a, b} to {b} to none, with one press at the start and one release at the end.
TEST_F(ButtonKeyTest, TwoHoldKeysOnOneInputPressOnceAndReleaseWithTheLast) {
  hold_key("a", "horn");
  hold_key("b", "horn");
  press("a");
  press("b");
  EXPECT_EQ(fake_->calls(), Calls{"hold horn true"});
  EXPECT_EQ(held(), (std::map<std::string, Names>{{"horn", {"a", "b"}}}));
  press("a", false);
  EXPECT_EQ(fake_->calls(), Calls{"hold horn true"});
  EXPECT_EQ(held(), (std::map<std::string, Names>{{"horn", {"b"}}}));
  press("b", false);
  EXPECT_EQ(fake_->calls(), (Calls{"hold horn true", "hold horn false"}));
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(held_by("a").empty());
  EXPECT_TRUE(sent_->take().empty());
}

// The keyUp releases what the key recorded at its press, not what its settings now say. Going by
// the settings, it would leave the airhorn down.
TEST_F(ButtonKeyTest, HoldSwitchedOffWhileHeldStillReleases) {
  hold_key("k", "airhorn");
  press("k");
  feed(R"({"event":"didReceiveSettings","context":"k","payload":{"settings":{"button":"light"}}})");
  press("k", false);
  EXPECT_EQ(fake_->calls(), (Calls{"hold airhorn true", "hold airhorn false"}));
  EXPECT_TRUE(held().empty());
  // Not holding any more: the next press is a tap of the new setting.
  press("k");
  EXPECT_EQ(fake_->calls().back(), "tap light 0.15");
}

TEST_F(ButtonKeyTest, APendingReleaseBlocksAPressUntilARetrySucceeds) {
  hold_key("k", "horn");
  press("k");
  // refuse() fails every hold call, press or release, until allow(); refuse_call() further down
  // fails one exact call.
  fake_->refuse("hold", "game link lost");
  press("k", false);
  EXPECT_EQ(sent_->take(), std::vector<std::string>{sent_alert("k")});
  EXPECT_EQ(warnings(), std::vector<std::string>{"button: game link lost"});
  EXPECT_EQ(pending(), Names{"horn"});
  // The failed release moves horn from held to pending: no key holds it any more, but the game may
  // still have it down.
  EXPECT_TRUE(held().empty());

  // The retry fails again: the key alerts and presses nothing.
  fake_->clear_calls();
  log_.clear();
  press("k");
  EXPECT_EQ(fake_->calls(), Calls{"hold horn false"});
  EXPECT_EQ(sent_->take(), std::vector<std::string>{sent_alert("k")});
  // The first warning comes from the retry, the second from the press that gave up because of it.
  // The user still sees a single alert.
  EXPECT_EQ(warnings(), (std::vector<std::string>{"could not retry held horn release: game link lost",
                                                  "button: release of horn is still pending"}));
  EXPECT_TRUE(held().empty());

  // Now the retry goes through and the press goes ahead.
  fake_->allow("hold");
  fake_->clear_calls();
  press("k");
  // The order matters: the overdue release goes out before the new press. The other way round it
  // would let go of the horn just pressed.
  EXPECT_EQ(fake_->calls(), (Calls{"hold horn false", "hold horn true"}));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(held_by("k"), Names{"horn"});
  EXPECT_TRUE(sent_->take().empty());
}

TEST_F(ButtonKeyTest, AFailedReleaseAlertsWhileTheKeysOtherInputsAreStillReleased) {
  hold_key("k", "horn");
  press("k");
  // The key is set to another input while held and pressed again: it holds both.
  feed(R"({"event":"didReceiveSettings","context":"k","payload":{"settings":{"button":"light","hold":true}}})");
  press("k");
  EXPECT_EQ(held_by("k"), (Names{"horn", "light"}));
  // Only the horn's release fails, so the light's shows that the loop over the key's inputs
  // carries on after an error.
  fake_->refuse_call("hold horn false", "game link lost");
  fake_->clear_calls();
  press("k", false);
  EXPECT_EQ(fake_->calls(), (Calls{"hold horn false", "hold light false"}));
  EXPECT_EQ(sent_->take(), std::vector<std::string>{sent_alert("k")});
  EXPECT_EQ(warnings(), std::vector<std::string>{"button: game link lost"});
  EXPECT_EQ(pending(), Names{"horn"});
  // Both inputs leave held, the failed one too; horn lives on only in pending, where a later retry
  // finds it.
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(held_by("k").empty());
}

// A hold is recorded only once the controller has accepted it; otherwise the keyUp would release
// an input that was never pressed.
TEST_F(ButtonKeyTest, AFailedPressRecordsNothing) {
  hold_key("k", "horn");
  fake_->refuse("hold", "no game");
  press("k");
  EXPECT_EQ(warnings(), std::vector<std::string>{"button: no game"});
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(held_by("k").empty());
}

TEST_F(ButtonKeyTest, AnEventOfAnEarlierAppearancePressesNothing) {
  hold_key("k", "horn");
  // Taken before the second appearance, which gives the context a new generation. Events queued
  // under the old number are then dropped without an alert.
  const auto old = generation_of("k");
  hold_key("k", "horn");
  actions::handle_key_event(*state_, plugin::KeyEvent{"k", old, true, {}});
  actions::handle_key_event(*state_, plugin::KeyEvent{"k", old, false, {}});
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(sent_->take().empty());
}

// The key is replaced while the controller presses: what it pressed is let go at once, and a
// release that fails is kept pending, not forgotten with the horn still down.
TEST_F(ButtonKeyTest, AKeyReplacedDuringItsPressLetsGoAndKeepsAFailedReleasePending) {
  hold_key("k", "horn");
  fake_->refuse_call("hold horn false", "game link lost");
  fake_->on_call([this](const std::string& line) {
    // Reacts to the press alone, so the generation changes once, in the middle of the call. When
    // the call returns, the press finds its own generation outdated.
    if (line != "hold horn true") return;
    std::lock_guard lock(state_->state_lock);
    state_->contexts.at("k").generation = state_->next_generation++;
  });
  press("k");
  fake_->on_call(nullptr);
  EXPECT_EQ(fake_->calls(), (Calls{"hold horn true", "hold horn false"}));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(pending(), Names{"horn"});
  EXPECT_EQ(warnings(), std::vector<std::string>{"could not release held horn on page removal: game link lost"});
  // No alert: the appearance that was pressed is gone, so the failure shows only in the log.
  EXPECT_TRUE(sent_->take().empty());
}

// The old appearance kept the horn pressed with nobody left to let go of it.
TEST_F(ButtonKeyTest, ASecondAppearanceReleasesWhatTheFirstHeld) {
  hold_key("k", "horn");
  press("k");
  ASSERT_EQ(fake_->calls(), Calls{"hold horn true"});
  // A willAppear for a context already on show, with no willDisappear between, has to release what
  // the earlier appearance held.
  hold_key("k", "horn");
  EXPECT_EQ(fake_->calls(), (Calls{"hold horn true", "hold horn false"}));
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(held_by("k").empty());
  // The new appearance works on its own.
  press("k");
  press("k", false);
  EXPECT_EQ(fake_->calls(), (Calls{"hold horn true", "hold horn false", "hold horn true", "hold horn false"}));
}

// Replacing a only takes it out of horn's holders. Since b remains, the controller is not called.
TEST_F(ButtonKeyTest, ASecondAppearanceLeavesAnInputOtherKeysStillHold) {
  hold_key("a", "horn");
  hold_key("b", "horn");
  press("a");
  press("b");
  hold_key("a", "horn");
  EXPECT_EQ(fake_->calls(), Calls{"hold horn true"});
  EXPECT_EQ(held(), (std::map<std::string, Names>{{"horn", {"b"}}}));
}

class HeldReleaseTest : public ButtonKeyTest {};

TEST_F(HeldReleaseTest, AKeyHoldingNothingCallsNothingAndTakesNoLock) {
  // With state_lock held here, a release that took it could not return.
  std::atomic<bool> returned{false};
  std::unique_lock lock(state_->state_lock);
  std::thread removal([&] {
    actions::release_held_on_removal(*state_, "k", {});
    returned = true;
  });
  // Waits at most 500 times 10 ms, about 5 s, so a release that blocks fails the check below and
  // does not hang the test.
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(returned.load());
  // Unlocked before the join: a removal stuck on state_lock could otherwise never finish.
  lock.unlock();
  removal.join();
  EXPECT_TRUE(fake_->calls().empty());
}

// A disappearance counts as letting go: it follows the same last-holder rule as a keyUp.
TEST_F(HeldReleaseTest, AnInputOtherKeysHoldStaysPressedUntilTheLastLetsGo) {
  hold_key("a", "horn");
  hold_key("b", "horn");
  press("a");
  press("b");
  disappear("a");
  EXPECT_EQ(fake_->calls(), Calls{"hold horn true"});
  EXPECT_EQ(held(), (std::map<std::string, Names>{{"horn", {"b"}}}));
  press("b", false);
  EXPECT_EQ(fake_->calls(), (Calls{"hold horn true", "hold horn false"}));
  EXPECT_TRUE(held().empty());
}

// With no entry in held, no other key is known to hold the input, so it is released, not skipped.
TEST_F(HeldReleaseTest, ANameMissingFromTheHeldMapIsReleasedAnyway) {
  actions::release_held_on_removal(*state_, "k", {"horn"});
  EXPECT_EQ(fake_->calls(), Calls{"hold horn false"});
  EXPECT_TRUE(pending().empty());
}

TEST_F(HeldReleaseTest, AFailedRemovalReleaseIsRetriedByTheNextDisappearance) {
  hold_key("k", "horn");
  // This key holds nothing itself; its disappearance serves only to set off the retry of horn.
  appear("other", "camera");
  press("k");
  fake_->refuse("hold", "game link lost");
  disappear("k");
  EXPECT_EQ(pending(), Names{"horn"});
  EXPECT_EQ(warnings(), std::vector<std::string>{"could not release held horn on page removal: game link lost"});
  EXPECT_TRUE(sent_->take().empty());
  fake_->allow("hold");
  fake_->clear_calls();
  disappear("other");
  EXPECT_EQ(fake_->calls(), Calls{"hold horn false"});
  EXPECT_TRUE(pending().empty());
}

// A pending release is not tied to its own input: pressing light first retries horn, then presses.
TEST_F(HeldReleaseTest, AFailedRemovalReleaseIsRetriedByTheNextHoldPress) {
  hold_key("k", "horn");
  hold_key("l", "light");
  press("k");
  fake_->refuse("hold", "game link lost");
  disappear("k");
  fake_->allow("hold");
  fake_->clear_calls();
  press("l");
  EXPECT_EQ(fake_->calls(), (Calls{"hold horn false", "hold light true"}));
  EXPECT_TRUE(pending().empty());
}

TEST_F(HeldReleaseTest, ASuccessfulRetryClearsEveryTraceOfTheName) {
  hold_key("k", "horn");
  press("k");
  {
    // Puts horn in held and in pending at once, so the retry has to clear held, the key's own list
    // and pending together.
    std::lock_guard lock(state_->state_lock);
    state_->pending_releases.insert("horn");
  }
  fake_->clear_calls();
  {
    // The retry runs under release_lock, with state_lock already given back by the block above.
    std::lock_guard release(state_->release_lock);
    actions::retry_held_releases(*state_);
  }
  EXPECT_EQ(fake_->calls(), Calls{"hold horn false"});
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(held_by("k").empty());
  // Nothing is left to release at the keyUp, and with nothing pending a retry calls nothing.
  press("k", false);
  // The list is unchanged: the retry emptied the key's record, so its keyUp has nothing left to
  // release.
  EXPECT_EQ(fake_->calls(), Calls{"hold horn false"});
}

}  // namespace
}  // namespace drovara::deck
