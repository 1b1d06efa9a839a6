// The dial worker's gestures and dial actions against the FakeAutopilot, one table of cases, and
// the dials' refusal to write a guess when the controller's settings cannot be read.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "deck/deck_seams.hpp"
#include "deck/dial_worker.hpp"
#include "deck_fixture.hpp"
#include "remote_host.hpp"

namespace drovara::deck {
namespace {

using Calls = std::vector<std::string>;
using Texts = std::vector<std::string>;
using util::Json;

// The two extreme tick counts show that a turn ends at the dial's own limit. The lowest value has
// no positive counterpart in 64 bits, so negating it, or adding a further step to it, would
// overflow.
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

// Builds the text under which the fake records a settings write. Rows compare it as plain text, so
// the object must be compact JSON with its keys in alphabetical order and its numbers spelled as
// written out: 150.0 does not match 150.
std::string patch(const std::string& object) { return "update_settings " + object + " autosave=none"; }
Calls repeated(const std::string& call, int times) { return Calls(static_cast<std::size_t>(times), call); }

// One event of a gesture. at_ms is a point on a time line that starts at the clock's zero, not a
// delay after the step before it, so a dialDown at 0 and a dialUp at 300 make a hold of 300 ms.
struct Step {
  const char* event;
  std::int64_t ticks;
  int at_ms;
};

// Calls the event handler directly on the test's thread, with no queue or worker between, so
// everything a gesture causes has happened when run returns.
class DialWorkerTest : public DeckTest {
 protected:
  void run(const std::string& context, const std::vector<Step>& steps) {
    // Read once for the whole gesture, so the context must have appeared before run is called. All
    // the steps then belong to that one appearance.
    const auto generation = generation_of(context);
    for (const Step& step : steps) {
      // The event carries a made-up time, so hold lengths are exact and nothing has to sleep.
      actions::handle_dial_event(*state_, plugin::DialEvent{context, step.event,
                                                            actions::SteadyTime{} + std::chrono::milliseconds(step.at_ms),
                                                            generation, step.ticks});
    }
  }
};

const std::vector<Step> kShortPress = {{"dialDown", 0, 0}, {"dialUp", 0, 300}};
// A hold of exactly 500 ms already counts as long. The table also has a 400 ms hold that is still
// short, so the limit lies above 400 and at or below 500.
const std::vector<Step> kLongPress = {{"dialDown", 0, 0}, {"dialUp", 0, 500}};
const std::vector<Step> kTouch = {{"touchTap", 0, 0}};
// A rotation on its own, with no press around it.
std::vector<Step> turn(std::int64_t ticks) { return {{"dialRotate", ticks, 0}}; }

TEST_F(DialWorkerTest, GesturesAndActions) {
  // One gesture on one dial, with everything that may come of it: the controller calls, the
  // messages sent back and the warnings logged. An empty list is an expectation too, namely that
  // nothing of that kind happens.
  struct Case {
    const char* name;
    const char* action;
    const char* settings;  // the dial's own
    // The display_units value "Metric" is accepted by the fake but refused by the dials that
    // convert speeds: the comparison is exact, and the result is an alert and a warning instead of
    // a write in a guessed unit.
    Json controller;       // changes to the controller's settings first
    // Decides how the cruise dial turns. Not engaged, it taps a button for each tick; engaged, the
    // whole turn becomes a single adjust_set_speed call.
    bool engaged;
    // A real turn uses up the press around it: 2 ticks between down and up give two taps, and the
    // release at 900 ms adds nothing. A turn of 0 ticks leaves the press alone, so the release at
    // 400 ms still acts as a short press. A release stamped before its press counts as short as
    // well.
    std::vector<Step> steps;
    Calls calls;
    Texts sent;
    Texts warnings;
  };
  const Json metric{{"display_units", "metric"}};
  // One imperial tick is a mile per hour, 1.609344 km/h, while calls and settings stay in km/h: -3
  // ticks become -4.828032, and a limiter at 100 turned by 1 becomes 101.609344.
  const Json imperial{{"display_units", "imperial"}};
  // Limits used by the rows: button taps stop at five, so +12 gives five and -2 gives two. The
  // limiter stops at 150, so 148 + 5 gives 150. The curve value moves by 0.1 a tick and stops at
  // 0.5, so 0.55 - 0.2 gives 0.5. A disabled road offset counts as 0 whatever is stored, so +1
  // from a stored 7 gives 1, but 8 when it is enabled; its lower end is -20. A 0-tick turn still
  // writes on the limiter but does nothing on the road offset.
  const Case cases[] = {
      {"short press", "cruisedial", "{}", metric, false, kShortPress, {"tap cruiectrl 0.1"}, {}, {}},
      {"touch", "cruisedial", "{}", metric, false, kTouch, {"tap cruiectrlres 0.1"}, {}, {}},
      {"long press on a dial without one", "cruisedial", "{}", metric, false, kLongPress, {}, {}, {}},
      {"a 0-tick turn keeps the press", "drivedial", "{}", metric, false,
       {{"dialDown", 0, 0}, {"dialRotate", 0, 100}, {"dialUp", 0, 400}}, {"tap cruiectrl 0.1"}, {}, {}},
      {"press and turn", "cruisedial", "{}", metric, false,
       {{"dialDown", 0, 0}, {"dialRotate", 2, 100}, {"dialUp", 0, 900}}, repeated("tap cruiectrlinc 0.06", 2), {}, {}},
      {"up without down, twice", "cruisedial", "{}", metric, false, {{"dialUp", 0, 0}, {"dialUp", 0, 10}}, {}, {}, {}},
      {"negative hold is short", "cruisedial", "{}", metric, false, {{"dialDown", 0, 900}, {"dialUp", 0, 0}},
       {"tap cruiectrl 0.1"}, {}, {}},
      {"cruise +12", "cruisedial", "{}", metric, false, turn(12), repeated("tap cruiectrlinc 0.06", 5), {}, {}},
      {"cruise -2", "cruisedial", "{}", metric, false, turn(-2), repeated("tap cruiectrldec 0.06", 2), {}, {}},
      {"cruise lowest ticks", "cruisedial", "{}", metric, false, turn(kLowest), repeated("tap cruiectrldec 0.06", 5), {}, {}},
      {"cruise highest ticks", "cruisedial", "{}", metric, false, turn(kHighest), repeated("tap cruiectrlinc 0.06", 5), {}, {}},
      {"cruise 0", "cruisedial", "{}", metric, false, turn(0), {}, {}, {}},
      {"engaged imperial -3", "cruisedial", "{}", imperial, true, turn(-3), {"adjust_set_speed -4.828032"}, {}, {}},
      {"offset dial", "offsetdial", "{}", metric, false, turn(4), {"adjust_set_speed 4"}, {}, {}},
      {"offset dial press", "offsetdial", "{}", metric, false, kShortPress, {patch(R"({"speed_mode":"road_limit"})")}, {}, {}},
      {"drive B turn", "drivedial", R"({"mode":"B"})", metric, false, turn(3), {"adjust_set_speed 3"}, {}, {}},
      {"drive B touch", "drivedial", R"({"mode":"B"})", metric, false, kTouch, {patch(R"({"speed_mode":"road_limit"})")}, {}, {}},
      {"drive a is B", "drivedial", R"({"mode":"a"})", metric, false, kShortPress, {patch(R"({"speed_mode":"road_limit"})")}, {}, {}},
      {"drive A touch", "drivedial", R"({"mode":"A"})", metric, false, kTouch, {"tap cruiectrlres 0.1"}, {}, {}},
      {"drive number mode is A", "drivedial", R"({"mode":2})", metric, false, turn(1), {"tap cruiectrlinc 0.06"}, {}, {}},
      {"limiter 148 +5", "limiterdial", "{}", Json{{"display_units", "metric"}, {"limiter_kmh", 148}}, false, turn(5),
       {patch(R"({"limiter_kmh":150.0})")}, {}, {}},
      {"limiter 100 +1 imperial", "limiterdial", "{}", Json{{"display_units", "imperial"}, {"limiter_kmh", 100}}, false,
       turn(1), {patch(R"({"limiter_kmh":101.609344})")}, {}, {}},
      {"limiter highest ticks", "limiterdial", "{}", metric, false, turn(kHighest), {patch(R"({"limiter_kmh":150.0})")}, {}, {}},
      {"limiter 0 still writes", "limiterdial", "{}", Json{{"display_units", "metric"}, {"limiter_kmh", 90}}, false, turn(0),
       {patch(R"({"limiter_kmh":90.0})")}, {}, {}},
      {"limiter short press", "limiterdial", "{}", metric, false, kShortPress, {"toggle_feature speed_limiter"}, {}, {}},
      {"limiter Metric", "limiterdial", "{}", Json{{"display_units", "Metric"}}, false, turn(1), {}, {sent_alert("d")},
       {"limiterdial: display_units must be metric or imperial"}},
      {"curve 0.55 -2", "curvedial", "{}", Json{{"curve_lat_accel", 0.55}}, false, turn(-2),
       {patch(R"({"curve_lat_accel":0.5})")}, {}, {}},
      {"curve +1", "curvedial", "{}", Json{{"curve_lat_accel", 1.5}}, false, turn(1), {patch(R"({"curve_lat_accel":1.6})")}, {}, {}},
      {"curve lowest ticks", "curvedial", "{}", metric, false, turn(kLowest), {patch(R"({"curve_lat_accel":0.5})")}, {}, {}},
      {"curve touch", "curvedial", "{}", metric, false, kTouch, {"toggle_feature curve_speed"}, {}, {}},
      {"road offset disabled at 7 +1", "roadoffsetdial", "{}",
       Json{{"display_units", "metric"}, {"road_offset_enabled", false}, {"speed_offset_kmh", 7}}, false, turn(1),
       {patch(R"({"road_offset_enabled":true,"speed_mode":"road_limit","speed_offset_kmh":1.0})")}, {}, {}},
      {"road offset enabled at 7 +1", "roadoffsetdial", "{}",
       Json{{"display_units", "metric"}, {"road_offset_enabled", true}, {"speed_offset_kmh", 7}}, false, turn(1),
       {patch(R"({"road_offset_enabled":true,"speed_mode":"road_limit","speed_offset_kmh":8.0})")}, {}, {}},
      {"road offset lowest ticks", "roadoffsetdial", "{}", metric, false, turn(kLowest),
       {patch(R"({"road_offset_enabled":true,"speed_mode":"road_limit","speed_offset_kmh":-20.0})")}, {}, {}},
      {"road offset 0", "roadoffsetdial", "{}", metric, false, turn(0), {}, {}, {}},
      {"road offset touch", "roadoffsetdial", "{}", Json{{"road_offset_enabled", true}, {"speed_offset_kmh", 7}}, false, kTouch,
       {patch(R"({"road_offset_enabled":true,"speed_mode":"road_limit","speed_offset_kmh":0.0})")}, {}, {}},
      {"road offset Metric", "roadoffsetdial", "{}", Json{{"display_units", "Metric"}}, false, turn(1), {},
       {sent_alert("d")}, {"roadoffsetdial: display_units must be metric or imperial"}},
      {"set speed Metric", "offsetdial", "{}", Json{{"display_units", "Metric"}}, false, turn(1), {},
       {sent_alert("d")}, {"offsetdial: display_units must be metric or imperial"}},
      {"a refused operation", "cruisedial", "{}", metric, true, turn(500), {"adjust_set_speed 500"},
       {sent_alert("d")}, {"cruisedial: no set speed"}},
      {"unknown dial", "speed", "{}", metric, false, turn(1), {}, {}, {}},
      {"unknown event", "cruisedial", "{}", metric, false, {{"dialTwist", 1, 0}}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new fake and a new state, or the settings, engagement and contexts of one
    // row would leak into the next. The message sink sent_ is shared by all the rows, which is why
    // every row takes its messages out at the end.
    fake_ = std::make_shared<testing::FakeAutopilot>();
    state_ = std::make_shared<actions::BackendState>(
        fake_, [sent = sent_](std::string text) { sent->push(std::move(text)); }, false);
    // The refusal is tied to this exact call text, so of all the rows it touches just the one that
    // turns an engaged cruise dial by 500. That row also shows that an engaged turn is not cut to
    // five ticks.
    fake_->refuse_call("adjust_set_speed 500", "no set speed");
    ASSERT_TRUE(fake_->update_settings(c.controller, false));
    fake_->set_engaged(c.engaged);
    // Comes after the setup, so that a call recorded while preparing the fake is not mistaken for
    // one made by the dial.
    fake_->clear_calls();
    log_.clear();
    // The log is cleared before this line, so a warning caused by the appearance itself would fail
    // the row.
    appear("d", c.action, c.settings);
    run("d", c.steps);
    EXPECT_EQ(fake_->calls(), c.calls);
    EXPECT_EQ(sent_->take(), c.sent);
    EXPECT_EQ(log_.messages(config::LogLevel::warn), c.warnings);
  }
}

// A missing mode and one that is not text count as A, so both switch to B. The comparison is
// case-sensitive: "a" acts as B and therefore switches to "A". Other settings, such as the title,
// are carried over.
TEST_F(DialWorkerTest, ALongPressSwitchesTheDriveDialsModeAndSendsItsSettings) {
  struct Case {
    const char* settings;
    const char* sent;
  };
  const Case cases[] = {
      {"{}", R"({"mode":"B"})"},
      {R"({"mode":3,"title":"x"})", R"({"mode":"B","title":"x"})"},
      {R"({"mode":"a"})", R"({"mode":"A"})"},
      {R"({"mode":"B"})", R"({"mode":"A"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Appearing again under the same id replaces the stored entry, so each case starts from its
    // own settings.
    appear("d", "drivedial", c.settings);
    {
      std::lock_guard lock(state_->state_lock);
      // Plants a cached face so that the later check can see it being cleared. The lock is
      // released by the closing brace, before the gesture runs.
      state_->contexts.at("d").face_cache = actions::DialFace{"x", "y"};
    }
    run("d", kLongPress);
    // The switch concerns the dial's own settings and must not reach the controller.
    EXPECT_TRUE(fake_->calls().empty());
    EXPECT_EQ(sent_->take(), Texts{std::string(R"({"context":"d","event":"setSettings","payload":)") + c.sent + "}"});
    std::lock_guard lock(state_->state_lock);
    EXPECT_FALSE(state_->contexts.at("d").face_cache);
    // The stored copy must equal the one sent out. Otherwise the next gesture would still act on
    // the old mode.
    EXPECT_EQ(util::dump_compact(state_->contexts.at("d").settings), c.sent);
  }
}

TEST_F(DialWorkerTest, EventsOfAnEarlierAppearanceAreDropped) {
  appear("d", "cruisedial");
  // Taken before the second appearance, which gives "d" a new generation and makes this one stale.
  const auto old = generation_of("d");
  appear("d", "cruisedial");
  plugin::DialQueue queue;
  // The stale event and the one for an unknown context carry 3 ticks, the valid one carries 1. If
  // either of the first two got through, extra taps would show in the calls.
  ASSERT_TRUE(queue.send(plugin::DialEvent{"d", "dialRotate", {}, old, 3}));
  ASSERT_TRUE(queue.send(plugin::DialEvent{"gone", "dialRotate", {}, old, 3}));
  ASSERT_TRUE(queue.send(plugin::DialEvent{"d", "dialRotate", {}, generation_of("d"), 1}));
  // The worker runs on this thread, so the queue is closed first: it works off the events already
  // queued and then returns instead of waiting for more.
  queue.close();
  actions::dial_worker(queue, state_);
  EXPECT_EQ(fake_->calls(), Calls{"tap cruiectrlinc 0.06"});
  EXPECT_TRUE(sent_->take().empty());
}

TEST_F(DialWorkerTest, APatchIsOneObjectWhereALaterKeyWins) {
  // Three entries with limiter_kmh twice must give a single call holding 95.0, the later value.
  // The keys come out in alphabetical order, not in the order given.
  ASSERT_TRUE(actions::apply_settings_patch(*state_, {{"limiter_kmh", 90.0}, {"curve_lat_accel", 1.5}, {"limiter_kmh", 95.0}}));
  EXPECT_EQ(fake_->calls(), Calls{patch(R"({"curve_lat_accel":1.5,"limiter_kmh":95.0})")});
}

// Adds a log capture to the base fixture, because a refused dial must leave a warning as well as
// an alert.
class DialUnreadableSettingsTest : public UnreadableSettingsTest {
 protected:
  testing::LogCapture log_;
};

TEST_F(DialUnreadableSettingsTest, TheSettingsDialsAlertAndWriteNothing) {
  for (const char* action : {"curvedial", "limiterdial", "roadoffsetdial"}) {
    SCOPED_TRACE(action);
    plugin::KeyQueue keys;
    plugin::DialQueue dials;
    // Makes the context appear through the real dispatcher. The two queues are needed as arguments
    // but are not read here.
    plugin::dispatch_message(*state_,
                             std::string(R"({"event":"willAppear","context":"d","action":"com.fenwardesoftware.drovara.)") +
                                 action + R"("})",
                             keys, dials);
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(state_->state_lock);
      // Read anew for each dial, since every willAppear of "d" gives it another generation and an
      // event with an old one would be dropped without an alert.
      generation = state_->contexts.at("d").generation;
    }
    log_.clear();
    actions::handle_dial_event(*state_, plugin::DialEvent{"d", "dialRotate", {}, generation, 1});
    // With no readable settings there is no base value to add the tick to, so the dial must make
    // no call at all.
    EXPECT_TRUE(fake_->calls().empty());
    EXPECT_EQ(sent_.take(), Texts{sent_alert("d")});
    const Texts warnings = log_.messages(config::LogLevel::warn);
    // Stops the test when the list is empty, because the next line indexes it.
    ASSERT_EQ(warnings.size(), 1u);
    // Just the start is compared; what follows is the reason reported by the failed read.
    EXPECT_TRUE(warnings[0].starts_with(std::string(action) + ": controller settings unavailable: ")) << warnings[0];
  }
}

}  // namespace
}  // namespace drovara::deck
