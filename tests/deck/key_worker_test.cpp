// The key worker's command keys against the FakeAutopilot: what it calls, in which order, and
// what it answers.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "deck_fixture.hpp"

namespace drovara::deck {
namespace {

using Calls = std::vector<std::string>;

// The whole message is compared as text, so the key order and the missing blanks here have to
// match what the backend sends byte for byte.
std::string ok(const std::string& context) { return R"({"context":")" + context + R"(","event":"showOk"})"; }
std::string alert(const std::string& context) { return R"({"context":")" + context + R"(","event":"showAlert"})"; }

class KeyWorkerTest : public DeckTest {
 protected:
  // Gives every known context a dummy cached face. A face that is gone after a press was therefore
  // cleared by that press, which painted() then reports.
  void paint_all() {
    std::lock_guard lock(state_->state_lock);
    for (auto& [id, entry] : state_->contexts) entry.face_cache = actions::KeyFace{"x", 0, false};
  }
  // at() throws for a context that never appeared, so a mistyped id fails the test instead of
  // reading as an unpainted key.
  bool painted(const std::string& context) {
    std::lock_guard lock(state_->state_lock);
    return state_->contexts.at(context).face_cache.has_value();
  }
  std::vector<std::string> warnings() { return log_.messages(config::LogLevel::warn); }
};

// The feature rows show the fallback: with the setting missing, or a number such as 3 in place of
// a name, the key toggles speed_control. The signals and cruisedial kinds and an action with a
// foreign prefix call nothing and send nothing.
TEST_F(KeyWorkerTest, CommandKeysCallTheirOperationOnKeyDownOnly) {
  const struct {
    const char* kind;
    const char* settings;
    Calls calls;
    std::vector<std::string> sent;
  } cases[] = {
      {"autopilot", "{}", {"engage"}, {}},
      {"speed", "{}", {"toggle_feature speed_control"}, {}},
      {"feature", R"({"feature":"gps_drive"})", {"toggle_feature gps_drive"}, {}},
      {"feature", "{}", {"toggle_feature speed_control"}, {}},
      {"feature", R"({"feature":3})", {"toggle_feature speed_control"}, {}},
      {"camera", "{}", {"toggle_camera"}, {}},
      {"markproblem", "{}", {"mark_problem"}, {ok("k")}},
      {"signals", "{}", {}, {}},
      {"cruisedial", "{}", {}, {}},
      {"com.other.speed", "{}", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The first row leaves the fake engaged, and the autopilot key chooses between engage and
    // disengage by that state, so each row starts from disengaged.
    fake_->set_engaged(false);
    fake_->clear_calls();
    appear("k", c.kind, c.settings);
    press("k", false);  // keyUp does nothing
    EXPECT_TRUE(fake_->calls().empty());
    press("k");
    EXPECT_EQ(fake_->calls(), c.calls);
    // take() also empties the list, so a message of one row cannot be counted in the next.
    EXPECT_EQ(sent_->take(), c.sent);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(KeyWorkerTest, TheAutopilotKeyDisengagesWhenEngaged) {
  appear("k", "autopilot");
  fake_->set_engaged(true);
  press("k");
  EXPECT_EQ(fake_->calls(), Calls{"disengage"});
}

// The warning is the key's kind, a colon and the operation's error text. The user sees only the
// alert on the key.
TEST_F(KeyWorkerTest, AFailingOperationWarnsWithTheKindAndAlerts) {
  appear("k", "feature", R"({"feature":"warp_drive"})");
  press("k");
  EXPECT_EQ(warnings(), std::vector<std::string>{"feature: unknown feature 'warp_drive'"});
  EXPECT_EQ(sent_->take(), std::vector<std::string>{alert("k")});
}

TEST_F(KeyWorkerTest, AFailedMarkProblemAlertsAndMarksNothing) {
  appear("k", "markproblem");
  paint_all();
  fake_->refuse("mark_problem", "No telemetry to record or a capture is already running");
  press("k");
  EXPECT_EQ(sent_->take(), std::vector<std::string>{alert("k")});
  EXPECT_EQ(warnings(), std::vector<std::string>{"markproblem: No telemetry to record or a capture is already running"});
  // The dummy face is still cached: a refused mark has changed nothing on the key, so it causes no
  // repaint.
  EXPECT_TRUE(painted("k"));
  std::lock_guard lock(state_->tools_lock);
  EXPECT_FALSE(state_->problem_marked_until);
}

// A successful mark does three things: it clears the key's face, sets the deadline until which the
// mark is shown, and drops the cached queue count so that it is counted anew.
TEST_F(KeyWorkerTest, AMarkedProblemIsShownForThreeSecondsAndRecountsTheQueue) {
  appear("k", "markproblem");
  {
    std::lock_guard lock(state_->tools_lock);
    // Seeds a fresh count of 4. It is too new to have expired, so its absence after the press can
    // only come from the press.
    state_->queue_count_cache = actions::QueueCount{state_->clock.steady_now(), 4};
  }
  paint_all();
  // Taken before the press, so the deadline, which is the time of the press plus three seconds,
  // cannot lie below this value plus three. Only the lower bound is checked, as a slow run may
  // push the deadline later.
  const auto before = state_->clock.steady_now();
  press("k");
  EXPECT_FALSE(painted("k"));
  std::lock_guard lock(state_->tools_lock);
  ASSERT_TRUE(state_->problem_marked_until);
  EXPECT_GE(*state_->problem_marked_until, before + std::chrono::seconds(3));
  EXPECT_FALSE(state_->queue_count_cache);
}

// The expected calls in order: manual features off, the other features on, the two stops, and
// engaging last. The names come from the same tables the key uses, so the order within a table
// matters as well. Pass false for an autopilot that is already engaged.
Calls full_auto_on_calls(bool engage) {
  Calls calls;
  for (auto name : actions::FULL_AUTO_MANUAL_FEATURES) calls.push_back(fmt::format("set_feature {} false", name));
  for (auto name : actions::FULL_AUTO_ON_FEATURES) calls.push_back(fmt::format("set_feature {} true", name));
  calls.push_back("set_rest_stop true none false");
  calls.push_back("set_fuel_stop true none false");
  if (engage) calls.push_back("engage");
  return calls;
}

// Disengaging and releasing come before any feature is switched, so the truck is given back first.
// The two stops follow the features, as they do when switching on.
Calls full_auto_off_calls() {
  Calls calls{"disengage", "release"};
  for (auto name : actions::FULL_AUTO_OFF_FEATURES) calls.push_back(fmt::format("set_feature {} false", name));
  calls.push_back("set_rest_stop false false false");
  calls.push_back("set_fuel_stop false false false");
  return calls;
}

// The second key, a plain speed key, is there to show that the press clears the faces of all
// contexts and not just that of the pressed key.
TEST_F(KeyWorkerTest, FullAutoOnSwitchesTheTableInOrderEngagesAndClearsEveryFace) {
  appear("on", "fullauto_on");
  appear("other", "speed");
  paint_all();
  press("on");
  EXPECT_EQ(fake_->calls(), full_auto_on_calls(true));
  EXPECT_EQ(sent_->take(), std::vector<std::string>{ok("on")});
  EXPECT_FALSE(painted("on"));
  EXPECT_FALSE(painted("other"));
  // Already engaged: no second engage.
  fake_->clear_calls();
  press("on");
  EXPECT_EQ(fake_->calls(), full_auto_on_calls(false));
}

// Two features refuse, yet the full sequence still runs, engage included. Only the first error is
// kept, so there is one alert and one warning, with the text "npc refused".
TEST_F(KeyWorkerTest, FullAutoOnGoesOnPastAFailingFeatureAndAlertsWithTheFirstError) {
  appear("on", "fullauto_on");
  paint_all();
  // refuse_call matches one call with its arguments, whereas refuse takes an operation name. Using
  // refuse here would make every set_feature call fail.
  fake_->refuse_call("set_feature npc_follow true", "npc refused");
  fake_->refuse_call("set_feature trip_warnings true", "later refusal");
  press("on");
  EXPECT_EQ(fake_->calls(), full_auto_on_calls(true));
  EXPECT_TRUE(fake_->engaged());
  EXPECT_FALSE(painted("on"));
  EXPECT_EQ(sent_->take(), std::vector<std::string>{alert("on")});
  EXPECT_EQ(warnings(), std::vector<std::string>{"fullauto_on: npc refused"});
}

TEST_F(KeyWorkerTest, FullAutoOnAlertsWhenTheEngageFailed) {
  appear("on", "fullauto_on");
  fake_->refuse("engage", "Load a vehicle first");
  press("on");
  // A refused call is still recorded by the fake, so the list ends with "engage" although the
  // autopilot did not engage.
  EXPECT_EQ(fake_->calls(), full_auto_on_calls(true));
  EXPECT_EQ(sent_->take(), std::vector<std::string>{alert("on")});
  EXPECT_EQ(warnings(), std::vector<std::string>{"fullauto_on: Load a vehicle first"});
}

TEST_F(KeyWorkerTest, FullAutoOffSwitchesEverythingButDriverOverrideOff) {
  appear("off", "fullauto_off");
  paint_all();
  press("off");
  EXPECT_EQ(fake_->calls(), full_auto_off_calls());
  EXPECT_EQ(sent_->take(), std::vector<std::string>{ok("off")});
  EXPECT_FALSE(painted("off"));
  // The expected list is built from the same table the key reads, so an entry added there by
  // mistake would pass the comparison above. This looks for the name itself.
  for (const auto& call : fake_->calls()) EXPECT_EQ(call.find("driver_override"), std::string::npos);
}

// Either of the first two calls may fail. Every later call is still made, but the key ends with an
// alert and the error of the refused call, not with an ok.
TEST_F(KeyWorkerTest, FullAutoOffNeverShowsOkWhenTheReleaseFailed) {
  const struct {
    const char* refused;
    const char* text;
  } cases[] = {{"release", "game link write failed"}, {"disengage", "could not hand over to cruise control"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    // Each case needs a fake without the refusal of the case before. The state holds the
    // autopilot, so it is rebuilt too, and the key has to appear again in the new state.
    auto fake = std::make_shared<testing::FakeAutopilot>();
    fake_ = fake;
    state_ = std::make_shared<actions::BackendState>(fake, [sent = sent_](std::string t) { sent->push(std::move(t)); },
                                                     false);
    appear("off", "fullauto_off");
    paint_all();
    fake->refuse(c.refused, c.text);
    // The log belongs to the fixture and outlives the rebuilt state, so the warning of the first
    // case has to be removed by hand.
    log_.clear();
    press("off");
    // Everything is still switched off.
    EXPECT_EQ(fake->calls(), full_auto_off_calls());
    EXPECT_FALSE(painted("off"));
    EXPECT_EQ(sent_->take(), std::vector<std::string>{alert("off")});
    EXPECT_EQ(warnings(), std::vector<std::string>{std::string("fullauto_off: ") + c.text});
  }
}

// An event carries the generation its context had when it was queued. The second appear gives the
// context a new one, so the queued keyDown still holds 1 and the handler drops it without a call,
// a message or a log entry.
TEST_F(KeyWorkerTest, AnEventOfAnEarlierAppearanceIsDropped) {
  appear("k", "camera");
  feed(R"({"event":"keyDown","context":"k"})");
  appear("k", "camera");  // the key went and came back
  auto stale = keys_.try_recv();
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->generation, 1u);
  actions::handle_key_event(*state_, *stale);
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_TRUE(sent_->take().empty());
  EXPECT_TRUE(log_.records().empty());
}

// The worker runs on the test's own thread and must return by itself. Closing the queue refuses no
// event already in it: the three queued before the close are all handled, and only then does the
// loop end.
TEST_F(KeyWorkerTest, TheWorkerEndsOnceItsQueueIsClosedAndDrained) {
  appear("k", "camera");
  // The events are built by hand, so they need the current generation; with another one the worker
  // would drop them as stale.
  const auto generation = generation_of("k");
  plugin::KeyQueue queue;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.send({"k", generation, true, {}}));
  queue.close();
  actions::key_worker(queue, state_);
  EXPECT_EQ(fake_->calls(), (Calls{"toggle_camera", "toggle_camera", "toggle_camera"}));
}

}  // namespace
}  // namespace drovara::deck
