// The property inspectors' state and requests, and the set-speed nudge in display units.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "deck/deck_seams.hpp"
#include "deck/inspector.hpp"
#include "deck/tunables.hpp"
#include "deck_fixture.hpp"
#include "remote_host.hpp"
#include "util/json.hpp"

namespace drovara::deck {
namespace {

using util::Json;

// The payload of every "sendToPropertyInspector" among the texts, in order; other events by name.
std::vector<std::string> inspector_events(const std::vector<std::string>& texts) {
  // Keeps just the event name of each text, in the order sent, so the cases below compare names
  // such as showAlert and not payloads.
  std::vector<std::string> events;
  for (const auto& text : texts) events.push_back(parsed_json(text).at("event").get<std::string>());
  return events;
}

// The table has 18 rows against 15 keys, so counting rows does not give the number of keys. A new
// key changes these figures and also the 15 expected in AnInspectorThatAppearsGetsTheLiveValues.
TEST(TunablesTest, FifteenDistinctKeysInTableOrder) {
  std::size_t rows = 0;
  for (const auto& group : actions::tunable_groups()) rows += group.rows.size();
  EXPECT_EQ(actions::tunable_groups().size(), 9u);
  EXPECT_EQ(rows, 18u);
  const std::vector<std::string_view> keys = actions::tunable_keys();
  // The vectors compare element by element, so moving a key fails this as surely as dropping one.
  EXPECT_EQ(keys, (std::vector<std::string_view>{
                      "acc_time_gap_s", "queue_gap_m", "red_brake_distance_m", "manual_speed_kmh", "min_cruise_kmh",
                      "cruise_step_kmh", "acc_min_gap_m", "acc_feed_timeout_s", "hazard_brake_threshold",
                      "hazard_duration_s", "limiter_kmh", "curve_lat_accel", "curve_min_kmh", "blinker_yaw_degs",
                      "blinker_delay_s"}));
  // Every tuned value lies inside what the controller accepts, so it is never refused for range.
  for (const auto& group : actions::tunable_groups()) {
    for (const auto& row : group.rows) {
      // The range is optional: a key without one must stop the test here, before accepted is
      // dereferenced below.
      const auto accepted = config::setting_range(row.key);
      ASSERT_TRUE(accepted) << row.key;
      // A row needs a real span, while the two checks after it let its ends touch the accepted
      // limits.
      EXPECT_LT(row.min, row.max);
      EXPECT_GE(row.min, accepted->first) << row.key;
      EXPECT_LE(row.max, accepted->second) << row.key;
      // The lookup takes the key alone, so rows that share a key must also share their min and
      // max, or one of them fails here.
      EXPECT_EQ(actions::tunable_limits(row.key), std::pair(row.min, row.max)) << row.key;
    }
  }
}

// Absent and null differ: a status without a vehicle yields {}, while a vehicle that is null stays
// null in the state.
TEST(InspectorStateTest, TakesWhatTheStatusHoldsAndDefaultsTheRest) {
  struct Case {
    const char* status;
    const char* state;
  };
  // A number for display_units falls back to metric, yet an empty string is kept, since the type
  // decides and not the text. speed_offset_kmh is no tunable key and is left out, while
  // curve_min_kmh passes through even as a string. manual_speed_kmh appears at the top level,
  // where it defaults to 0, and among the tunables when the settings hold it. Settings that are no
  // object, or a status that is an array, count as empty.
  const Case cases[] = {
      {"{}",
       R"({"assistance":{},"display_units":"metric","manual_speed_kmh":0,"speed_mode":"road_limit","tunables":{},"update":null,"vehicle":{}})"},
      {R"({"settings":{"display_units":1,"speed_mode":"manual"}})",
       R"({"assistance":{},"display_units":"metric","manual_speed_kmh":0,"speed_mode":"manual","tunables":{},"update":null,"vehicle":{}})"},
      {R"({"settings":{"limiter_kmh":90,"queue_gap_m":4,"speed_offset_kmh":5,"display_units":""}})",
       R"({"assistance":{},"display_units":"","manual_speed_kmh":0,"speed_mode":"road_limit","tunables":{"limiter_kmh":90,"queue_gap_m":4},"update":null,"vehicle":{}})"},
      {R"({"settings":{"manual_speed_kmh":null,"curve_min_kmh":"x"},"vehicle":{"profile":"car"},"assistance":[1]})",
       R"({"assistance":[1],"display_units":"metric","manual_speed_kmh":null,"speed_mode":"road_limit","tunables":{"curve_min_kmh":"x","manual_speed_kmh":null},"update":null,"vehicle":{"profile":"car"}})"},
      {R"({"settings":"no object","vehicle":null})",
       R"({"assistance":{},"display_units":"metric","manual_speed_kmh":0,"speed_mode":"road_limit","tunables":{},"update":null,"vehicle":null})"},
      {"[]",
       R"({"assistance":{},"display_units":"metric","manual_speed_kmh":0,"speed_mode":"road_limit","tunables":{},"update":null,"vehicle":{}})"},
  };
  for (const Case& c : cases) {
    // Comparing text and not Json values also pins the key order and how numbers are written, such
    // as 90 and not 90.0.
    EXPECT_EQ(util::dump_compact(actions::inspector_state(parsed_json(c.status))), c.state) << c.status;
  }
}

class InspectorTest : public DeckTest {};

// The apply_tuning cases: what reaches the controller, what reaches the deck, what is logged.
TEST_F(InspectorTest, TuningRequests) {
  struct Case {
    const char* payload;
    // Calls as the fake controller records them, name first and then arguments; a refused call is
    // recorded too.
    std::vector<std::string> calls;
    std::vector<std::string> events;
    std::vector<std::string> warnings;
    const char* refusal = nullptr;  // update_settings's answer
  };
  const std::string inspect = "sendToPropertyInspector";
  // Out-of-range numbers are clamped to the row's limits: 300 becomes 150.0 and -4 becomes 2.0.
  // manual_speed_kmh is the exception at the low end: 0 and -5 are dropped, while 0.4 is positive
  // and rises to 1.0. A set speed brings speed_mode manual with it unless the payload names a
  // mode. Wrong types, unknown keys and "Manual" with a capital are dropped, and when nothing is
  // left there is no call and no answer. Asking for the state while tuning gives two answers.
  const Case cases[] = {
      {R"({"tune":{"limiter_kmh":300}})", {R"(update_settings {"limiter_kmh":150.0} autosave=none)"}, {inspect}, {}},
      {R"({"tune":{"hazard_brake_threshold":0.2}})",
       {R"(update_settings {"hazard_brake_threshold":0.5} autosave=none)"}, {inspect}, {}},
      {R"({"tune":{"acc_time_gap_s":2.3,"queue_gap_m":-4}})",
       {R"(update_settings {"acc_time_gap_s":2.3,"queue_gap_m":2.0} autosave=none)"}, {inspect}, {}},
      {R"({"tune":{"manual_speed_kmh":0}})", {}, {}, {}},
      {R"({"tune":{"manual_speed_kmh":-5}})", {}, {}, {}},
      {R"({"tune":{"manual_speed_kmh":0.4}})",
       {R"(update_settings {"manual_speed_kmh":1.0,"speed_mode":"manual"} autosave=none)"}, {inspect}, {}},
      {R"({"tune":{"manual_speed_kmh":90}})",
       {R"(update_settings {"manual_speed_kmh":90.0,"speed_mode":"manual"} autosave=none)"}, {inspect}, {}},
      {R"({"tune":{"manual_speed_kmh":90,"speed_mode":"road_limit"}})",
       {R"(update_settings {"manual_speed_kmh":90.0,"speed_mode":"road_limit"} autosave=none)"}, {inspect}, {}},
      {R"({"tune":{"speed_mode":"manual"}})",
       {R"(update_settings {"speed_mode":"manual"} autosave=none)"},
       {"showAlert", inspect},
       {"tune failed: Enter a positive set speed before selecting manual mode"},
       "Enter a positive set speed before selecting manual mode"},
      {R"({"tune":{"hazard_brake_threshold":"0.7"}})", {}, {}, {}},
      {R"({"tune":{"max_speed_kmh":100,"speed_mode":"Manual"}})", {}, {}, {}},
      {R"({"tune":[1]})", {}, {}, {}},
      {R"({"vehicle_profile":"Car"})", {}, {}, {}},
      {R"({"vehicle_profile":"car"})", {"select_vehicle_profile car"}, {inspect}, {}},
      {R"({"get":"state","tune":{"curve_min_kmh":25}})",
       {R"(update_settings {"curve_min_kmh":25.0} autosave=none)"}, {inspect, inspect}, {}},
      {R"({"get":"status"})", {}, {}, {}},
      {"{}", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // The cases share one fake, so a refusal set for one of them has to be lifted before the next.
    fake_->allow("update_settings");
    if (c.refusal) fake_->refuse("update_settings", c.refusal);
    fake_->clear_calls();
    log_.clear();
    // The payload is spliced in as raw JSON and goes through the event dispatch, so the routing of
    // sendToPlugin is tested along with the tuning.
    feed(std::string(R"({"event":"sendToPlugin","context":"pi","payload":)") + c.payload + "}");
    EXPECT_EQ(fake_->calls(), c.calls);
    // take() also empties the sink, which is why the sent messages need no clearing at the top of
    // the loop.
    EXPECT_EQ(inspector_events(sent_->take()), c.events);
    EXPECT_EQ(log_.messages(config::LogLevel::warn), c.warnings);
  }
}

TEST_F(InspectorTest, AFailedProfileAlertsAndStillAnswers) {
  fake_->refuse("select_vehicle_profile", "Load a vehicle before selecting its profile");
  // Without a payload there is nothing to apply and nothing is sent, unlike handle_inspector,
  // which answers a null payload with the state.
  actions::apply_tuning(*state_, "pi", nullptr);
  EXPECT_TRUE(sent_->take().empty());
  const Json payload = Json{{"vehicle_profile", "truck"}};
  actions::apply_tuning(*state_, "pi", &payload);
  const auto sent = sent_->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"context":"pi","event":"showAlert"})");
  // The refused profile left no trace: the vehicle in the answer holds its revision and no
  // profile.
  EXPECT_EQ(parsed_json(sent[1]).at("payload").at("vehicle"), (Json{{"revision", 1}}));
  EXPECT_EQ(log_.messages(config::LogLevel::warn),
            std::vector<std::string>{"vehicle profile failed: Load a vehicle before selecting its profile"});
}

TEST_F(InspectorTest, AnInspectorThatAppearsGetsTheLiveValues) {
  // Written straight to the fake, so the values can reach the inspector only through the
  // controller's status.
  ASSERT_TRUE(fake_->update_settings(Json{{"limiter_kmh", 90.0}, {"display_units", "imperial"}}, false));
  fake_->set_status_extra(Json{{"assistance", {{"state", "ready"}}}});
  feed(R"({"event":"propertyInspectorDidAppear","context":"pi"})");
  const auto sent = sent_->take();
  ASSERT_EQ(sent.size(), 1u);
  const Json message = parsed_json(sent[0]);
  EXPECT_EQ(message.at("context"), "pi");
  EXPECT_EQ(message.at("event"), "sendToPropertyInspector");
  const Json& state = message.at("payload");
  // The fake's status holds a value for each tunable key, so none is left out as in the sparse
  // cases of InspectorStateTest.
  EXPECT_EQ(state.at("tunables").size(), 15u);
  EXPECT_EQ(state.at("tunables").at("limiter_kmh"), 90.0);
  EXPECT_EQ(state.at("display_units"), "imperial");
  EXPECT_EQ(state.at("assistance"), (Json{{"state", "ready"}}));
  // inspector_contexts is shared state and is read under its lock; the appearance must have
  // registered the context as well as answered it.
  std::lock_guard lock(state_->state_lock);
  EXPECT_EQ(state_->inspector_contexts, std::set<std::string>{"pi"});
}

TEST_F(InspectorTest, NudgesInTheControllersUnits) {
  struct Case {
    const char* units;
    // Signed number of steps, each one unit of the displayed speed.
    std::int64_t count;
    std::vector<std::string> calls;
    const char* error;
  };
  // One imperial step is 1.609344 km/h, so 3 steps send 4.828032, while metric steps go out
  // unchanged. A count of 0 succeeds without a call. The units are matched by case, so "Metric" is
  // refused before anything is sent.
  const Case cases[] = {
      {"imperial", 3, {"adjust_set_speed 4.828032"}, nullptr},
      {"imperial", -1, {"adjust_set_speed -1.609344"}, nullptr},
      {"metric", 3, {"adjust_set_speed 3"}, nullptr},
      {"metric", 0, {}, nullptr},
      {"Metric", 3, {}, "display_units must be metric or imperial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.units) + " " + std::to_string(c.count));
    ASSERT_TRUE(fake_->update_settings(Json{{"display_units", c.units}}, false));
    // Drops what the setup call above may have recorded, leaving just the calls of the nudge.
    fake_->clear_calls();
    const util::Status nudged = actions::set_speed_nudge(*state_, c.count);
    EXPECT_EQ(fake_->calls(), c.calls);
    if (c.error) {
      ASSERT_FALSE(nudged);
      EXPECT_EQ(nudged.error().message, c.error);
    } else {
      // The message is streamed only when the check fails, so error() is not touched on a success.
      EXPECT_TRUE(nudged) << nudged.error().message;
    }
  }
}

TEST_F(InspectorTest, DisplayUnitsComeFromTheStatusWhenItHasThem) {
  ASSERT_TRUE(fake_->update_settings(Json{{"display_units", "imperial"}}, false));
  // A string in the status wins over the controller's imperial and is returned unchecked; an
  // unknown unit is refused later, by set_speed_nudge.
  const Json texts = parsed_json(R"({"settings":{"display_units":"furlongs"}})");
  EXPECT_EQ(actions::resolve_display_units(*state_, &texts).value_or(""), "furlongs");
  const Json number = parsed_json(R"({"settings":{"display_units":1}})");
  // A value that is no string counts as missing, so the controller's own setting is used, just as
  // with no status at all.
  EXPECT_EQ(actions::resolve_display_units(*state_, &number).value_or(""), "imperial");
  EXPECT_EQ(actions::resolve_display_units(*state_, nullptr).value_or(""), "imperial");
}

TEST_F(UnreadableSettingsTest, NothingIsWrittenOnAGuess) {
  auto settings = actions::current_settings(*state_);
  ASSERT_FALSE(settings);
  // Only the start is compared, as the rest depends on what the parser found wrong.
  EXPECT_TRUE(settings.error().message.starts_with("controller settings unavailable: invalid settings in status: "))
      << settings.error().message;

  const util::Status nudged = actions::set_speed_nudge(*state_, 3);
  ASSERT_FALSE(nudged);
  // The nudge passes the settings error on unchanged. Without known units it cannot turn a step
  // into km/h, so it must not call the controller.
  EXPECT_EQ(nudged.error().message, settings.error().message);
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(UnreadableSettingsTest, AGoneControllerLeavesTheInspectorAtItsDefaults) {
  host_.server().stop();
  state_->autopilot->stop();  // every request of the client fails from here on
  // Handling must not fail with the controller gone: the answer is the same set of defaults that
  // an empty status gives.
  actions::handle_inspector(*state_, "pi", nullptr);
  EXPECT_EQ(sent_.take(), std::vector<std::string>{
                              R"({"context":"pi","event":"sendToPropertyInspector","payload":{"assistance":{},"display_units":"metric","manual_speed_kmh":0,"speed_mode":"road_limit","tunables":{},"update":null,"vehicle":{}}})"});
  const auto settings = actions::current_settings(*state_);
  ASSERT_FALSE(settings);
  // The text comes from the closed client, which shows that stop() took effect and that this is
  // not the invalid-settings error of the test above.
  EXPECT_EQ(settings.error().message, "controller settings unavailable: remote autopilot client is closed");
  EXPECT_FALSE(actions::set_speed_nudge(*state_, 1));
  EXPECT_TRUE(fake_->calls().empty());
}

}  // namespace
}  // namespace drovara::deck
