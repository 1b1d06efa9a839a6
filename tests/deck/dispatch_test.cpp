// What one incoming message does to the context records and the worker queues.

#include <gtest/gtest.h>

#include "deck_fixture.hpp"

namespace drovara::deck {
namespace {

using util::Json;

// No worker runs in these tests. Whatever the dispatcher queues stays in keys_ and dials_ until
// the test takes it out.
class DispatchTest : public DeckTest {};

// Generations come from one counter shared by all contexts, starting at 1: "a" gets 1, "b" gets 2,
// and the second "a" gets 3, leaving 4 as the next. The second appearance replaces the action and
// settings of "a" instead of adding an entry.
TEST_F(DispatchTest, AppearancesNumberTheirGenerationsAndReplaceTheEntry) {
  appear("a", "speed", R"({"x":1})");
  appear("b", "signals");
  appear("a", "autopilot", R"({"x":2})");
  std::lock_guard lock(state_->state_lock);
  ASSERT_EQ(state_->contexts.size(), 2u);
  EXPECT_EQ(state_->contexts.at("b").generation, 2u);
  const auto& a = state_->contexts.at("a");
  EXPECT_EQ(a.generation, 3u);
  EXPECT_EQ(a.action, "autopilot");
  EXPECT_EQ(a.settings, Json({{"x", 2}}));
  EXPECT_EQ(a.title, "");
  EXPECT_FALSE(a.face_cache);
  EXPECT_EQ(state_->next_generation, 4u);
}

TEST_F(DispatchTest, SettingsAndTitlesReplaceTheStoredOnesAndClearTheFace) {
  appear("a", "feature", R"({"feature":"gps_drive"})");
  // Puts a face in the cache before each message, so that an empty cache afterwards proves this
  // very message cleared it.
  const auto paint = [&] {
    std::lock_guard lock(state_->state_lock);
    state_->contexts.at("a").face_cache = actions::KeyFace{"x", 0, false};
  };
  // The rows run in order on one context and build on each other. A payload without settings
  // resets them to an empty object, which the title rows still expect. The last row turns the
  // title "GPS" back into an empty one, because a number is not accepted as a title.
  const struct {
    const char* message;
    Json settings;
    const char* title;
  } cases[] = {
      // Repeating the stored settings still asks for a redraw.
      {R"({"event":"didReceiveSettings","context":"a","payload":{"settings":{"feature":"gps_drive"}}})",
       {{"feature", "gps_drive"}}, ""},
      {R"({"event":"didReceiveSettings","context":"a","payload":{}})", Json::object(), ""},
      {R"({"event":"titleParametersDidChange","context":"a","payload":{"title":"GPS"}})", Json::object(), "GPS"},
      {R"({"event":"titleParametersDidChange","context":"a","payload":{"title":5}})", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    paint();
    feed(c.message);
    std::lock_guard lock(state_->state_lock);
    const auto& a = state_->contexts.at("a");
    EXPECT_EQ(a.settings, c.settings);
    EXPECT_EQ(a.title, c.title);
    EXPECT_FALSE(a.face_cache);
  }
  // Settings for a context that never appeared must not create an entry for it.
  feed(R"({"event":"didReceiveSettings","context":"ghost","payload":{"settings":{}}})");
  std::lock_guard lock(state_->state_lock);
  EXPECT_EQ(state_->contexts.count("ghost"), 0u);
}

TEST_F(DispatchTest, KeyEventsOfKnownContextsOnlyReachTheQueue) {
  // The order of these messages is the test: the first and the last keyDown fall outside the life
  // of the context and must be dropped, leaving one press and one release.
  feed(R"({"event":"keyDown","context":"a"})");  // before its willAppear
  appear("a", "camera");
  feed(R"({"event":"keyDown","context":"a"})");
  feed(R"({"event":"keyUp","context":"a"})");
  // Removes the context but not its events already in the queue; both are still received below.
  feed(R"({"event":"willDisappear","context":"a"})");
  feed(R"({"event":"keyDown","context":"a"})");  // after its willDisappear
  auto down = keys_.try_recv();
  auto up = keys_.try_recv();
  // Both are dereferenced next, so the test stops here if one is missing.
  ASSERT_TRUE(down && up);
  EXPECT_EQ(down->context, "a");
  // The keyDown dropped earlier used up no generation, so this first appearance has number 1.
  EXPECT_EQ(down->generation, 1u);
  EXPECT_TRUE(down->pressed);
  EXPECT_FALSE(up->pressed);
  EXPECT_FALSE(keys_.try_recv());
}

// A turn with an unusable tick count is still queued, with 0 ticks. 9223372036854775808 is 2^63,
// one more than a signed 64-bit integer holds, and must become 0 instead of wrapping to a negative
// number. Fractions, numeric text and a payload that is not an object give 0 as well.
TEST_F(DispatchTest, DialTicksAreSignedIntegersOrZero) {
  appear("d", "cruisedial");
  const struct {
    const char* payload;
    std::int64_t ticks;
  } cases[] = {
      {R"({"ticks":3})", 3},   {R"({"ticks":-3})", -3}, {R"({"ticks":2.5})", 0},
      {R"({})", 0},            {R"("x")", 0},           {R"({"ticks":9223372036854775808})", 0},
      {R"({"ticks":"4"})", 0},
  };
  for (const auto& c : cases) {
    feed(std::string(R"({"event":"dialRotate","context":"d","payload":)") + c.payload + "}");
    auto event = dials_.try_recv();
    // Stops at the first missing event, as the lines below dereference it.
    ASSERT_TRUE(event) << c.payload;
    EXPECT_EQ(event->ticks, c.ticks) << c.payload;
    EXPECT_EQ(event->event, "dialRotate");
    EXPECT_EQ(event->generation, 1u);
  }
  feed(R"({"event":"touchTap","context":"nobody","payload":{"ticks":1}})");
  EXPECT_FALSE(dials_.try_recv());
}

TEST_F(DispatchTest, MalformedTextWarnsOnceAndOtherJunkIsIgnoredSilently) {
  feed("{not json");
  EXPECT_EQ(log_.messages(config::LogLevel::warn).size(), 1u);
  EXPECT_TRUE(log_.messages(config::LogLevel::warn).at(0).starts_with("ignoring malformed WS message: "));
  log_.clear();
  // All of these parse as JSON but cannot be acted on: the top level is not an object, the event
  // is missing or not text, the context is missing, or the event name is unknown.
  const char* ignored[] = {
      R"([{"event":"willAppear","context":"x"}])",
      R"({"context":"x","action":"com.fenwardesoftware.drovara.speed"})",
      R"({"event":7,"context":"x"})",
      R"({"event":"willAppear"})",
      R"({"event":"someday","context":"x"})",
      R"("text")",
  };
  for (const char* text : ignored) feed(text);
  // Checks records of every level, not just warnings, so even a debug line would fail here.
  EXPECT_TRUE(log_.records().empty());
  std::lock_guard lock(state_->state_lock);
  EXPECT_TRUE(state_->contexts.empty());
}

TEST_F(DispatchTest, NestingDeeperThanTheCapIsRefusedAsMalformed) {
  // The text opens three objects around the arrays (message, payload, settings), so the total
  // depth is depth + 3: 61 gives 64, which is allowed, and 62 gives 65, which is refused.
  const auto nested = [](int depth) {
    return R"({"event":"willAppear","context":"deep","payload":{"settings":{"v":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}}";
  };
  feed(nested(61));  // 64 levels in all
  {
    std::lock_guard lock(state_->state_lock);
    EXPECT_EQ(state_->contexts.count("deep"), 1u);
  }
  EXPECT_TRUE(log_.messages(config::LogLevel::warn).empty());
  // Removes the context again, so that its absence at the end shows that the deeper message was
  // refused.
  feed(R"({"event":"willDisappear","context":"deep"})");
  feed(nested(62));
  EXPECT_EQ(log_.messages(config::LogLevel::warn),
            std::vector<std::string>{"ignoring malformed WS message: nesting deeper than 64 levels"});
  std::lock_guard lock(state_->state_lock);
  EXPECT_EQ(state_->contexts.count("deep"), 0u);
}

TEST_F(DispatchTest, InspectorsOpenAndCloseAndLeaveWithTheirContext) {
  appear("a", "drivedial");
  feed(R"({"event":"propertyInspectorDidAppear","context":"a"})");
  // "b" has no context record. After its close, "a" must be the one inspector left.
  feed(R"({"event":"propertyInspectorDidAppear","context":"b"})");
  feed(R"({"event":"propertyInspectorDidDisappear","context":"b"})");
  {
    std::lock_guard lock(state_->state_lock);
    EXPECT_EQ(state_->inspector_contexts, (std::set<std::string>{"a"}));
  }
  // No close message comes for the inspector of "a", so the disappearance itself has to remove it.
  feed(R"({"event":"willDisappear","context":"a"})");
  std::lock_guard lock(state_->state_lock);
  EXPECT_TRUE(state_->inspector_contexts.empty());
  EXPECT_TRUE(state_->contexts.empty());
}

}  // namespace
}  // namespace drovara::deck
