/*
 * Checks how a telemetry frame and the controller's JSON status become the texts, flags, geometry
 * and chips of a StatusView. The tests start from frame() and ready_status(), which agree on game
 * and session, and change one thing at a time with with(); view_of then builds the complete view.
 * The line formatters, the availability rule and the engaged state are also tested alone, because
 * the view combines their results: without available controls, the speed and most chips fall back
 * to neutral values. Many rows feed fields of the wrong JSON type, which must give a defined
 * result instead of an exception.
 */
#include "overlay/status_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "config/interventions.hpp"

namespace drovara::overlay {
namespace {

using util::Json;

// The game id and session 7 must stay equal to those in ready_status(), or the controls become
// unavailable in every test that pairs the two. The default 10 m/s is what shows as 36 km/h below.
shm::TelemetrySnapshot frame(float speed_ms = 10.0F) {
  shm::TelemetrySnapshot s;
  s.game_id = "eut2";
  s.session_id = 7;
  s.speed_ms = speed_ms;
  s.pos_x = 1.5;
  s.pos_y = 2.5;
  s.pos_z = -3.5;
  s.heading = 0.25F;
  return s;
}

// A status under which the controls are available with frame().
Json ready_status() {
  return Json::parse(R"({"engaged": false,
    "assistance": {"state": "ready", "ready": true},
    "session": {"game_id": "eut2", "session_id": 7}})");
}

// Applies a JSON merge patch to its own copy of base. Nested objects are merged, so patching
// session.game_id keeps session_id; any other value replaces the old one whole, and null removes
// the key. A null in a patch therefore tests a missing field, not a field holding null.
Json with(Json base, const char* patch) {
  base.merge_patch(Json::parse(patch));
  return base;
}

config::UIPreferences prefs(std::vector<std::string> actions) {
  config::UIPreferences p;
  p.overlay_actions = std::move(actions);
  return p;
}

// Fixes the two view switches to route hidden and 3D on. Tests that care about them, or about the
// lock and click-through preferences, call build_status_view directly.
StatusView view_of(const std::optional<shm::TelemetrySnapshot>& telemetry, const Json& status,
                   std::vector<std::string> actions = {}, std::string_view units = "metric",
                   const std::set<std::string>& held = {}) {
  return build_status_view(telemetry, status, prefs(std::move(actions)), units, false, true, held);
}

// One line formatter over a table of (status, display units, line).
struct LineCase {
  const char* status;
  const char* units;
  const char* line;
};
// The table is taken by reference to an array so that N is deduced from it. Statuses are parsed as
// they stand, without a merge, so a null written in a row really reaches the formatter.
template <std::size_t N>
void expect_lines(std::string (*format)(const Json&, std::string_view), const LineCase (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(format(Json::parse(c.status), c.units), c.line) << c.status << " " << c.units;
}

// Rounding works on the stored binary value, and only exact ties go to the even digit. 0.25 is
// stored exactly, so it is a tie and gives 0.2; 0.35 is stored slightly below its decimal value
// and gives 0.3; 0.05 is stored slightly above and gives 0.1. A negative value that rounds to zero
// keeps its sign, while the sign of a NaN is dropped.
TEST(FormatFixed, TiesToEvenOnTheBinaryValueKeepsMinusZeroAndNamesNonFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {0.5, 0, "0"},   {1.5, 0, "2"},    {2.5, 0, "2"},     {-0.1, 0, "-0"},   {-0.0, 0, "-0"},
      {0.25, 1, "0.2"}, {0.35, 1, "0.3"}, {0.05, 1, "0.1"}, {71.95, 0, "72"}, {nan, 0, "NaN"},
      {-nan, 1, "NaN"}, {inf, 0, "inf"},  {-inf, 1, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value;
}

// An unknown or non-string profile falls back to Truck, and an unknown speed mode to the pending
// text. 80 km/h is 49.7 mph and shows as 50; units other than imperial show km/h. A manual speed
// of 0, or one given as a string, asks for a target instead of printing a number.
TEST(FormatProfileLine, VehicleAndSpeedPolicy) {
  const LineCase cases[] = {
      {R"({"settings": {"speed_mode": "road_limit"}})", "metric", "Truck · Follow game road limit"},
      {R"({"vehicle": {"profile": "car"}, "settings": {"speed_mode": "road_limit"}})", "metric",
       "Car · Follow game road limit"},
      {R"({"vehicle": {"profile": "bus"}})", "metric", "Truck · Speed mode pending"},
      {R"({"vehicle": {"profile": 3}, "settings": {"speed_mode": "cruise"}})", "metric", "Truck · Speed mode pending"},
      {R"({"settings": {"speed_mode": "manual", "manual_speed_kmh": 80}})", "metric", "Truck · Set speed 80 km/h"},
      {R"({"settings": {"speed_mode": "manual", "manual_speed_kmh": 80}})", "imperial", "Truck · Set speed 50 mph"},
      {R"({"settings": {"speed_mode": "manual", "manual_speed_kmh": 80}})", "nautical", "Truck · Set speed 80 km/h"},
      {R"({"settings": {"speed_mode": "manual", "manual_speed_kmh": 0}})", "metric",
       "Truck · Set speed · enter positive target"},
      {R"({"settings": {"speed_mode": "manual", "manual_speed_kmh": "80"}})", "metric",
       "Truck · Set speed · enter positive target"},
      {"[1, 2]", "metric", "Truck · Speed mode pending"},
  };
  expect_lines(format_profile_line, cases);
}

// Only a JSON true switches the limiter on, so the number 1 reads as OFF. The speed is added only
// when the limiter is on and limiter_kmh is a number: 90 km/h is 55.9 mph, shown as 56.
TEST(FormatFeatureLine, HardLimiterWithAndWithoutLimit) {
  const LineCase cases[] = {
      {R"({"features": {"speed_limiter": true}, "settings": {"limiter_kmh": 90}})", "metric",
       "Hard limiter ON · 90 km/h · independent"},
      {R"({"features": {"speed_limiter": true}, "settings": {"limiter_kmh": 90}})", "imperial",
       "Hard limiter ON · 56 mph · independent"},
      {R"({"features": {"speed_limiter": true}, "settings": {"limiter_kmh": null}})", "metric",
       "Hard limiter ON · independent"},
      {R"({"features": {"speed_limiter": true}})", "metric", "Hard limiter ON · independent"},
      {R"({"features": {"speed_limiter": 1}, "settings": {"limiter_kmh": 90}})", "metric",
       "Hard limiter OFF · independent"},
      {"null", "metric", "Hard limiter OFF · independent"},
  };
  expect_lines(format_feature_line, cases);
}

// Row order follows priority. The two braking lines come first and do not need engaged; after
// them, anything but engaged true gives an empty line. Obstacle states then win over the target
// speed, as the row with target 30 shows. The distance 12.25 is an exact tie and prints as 12.2.
TEST(FormatSpeedControlLine, FirstMatchWins) {
  const LineCase cases[] = {
      {R"({"red_braking": true, "limiter_braking": true})", "metric", "Braking for a traffic signal"},
      {R"({"limiter_braking": true, "engaged": false})", "metric", "Braking to hold the Limiter"},
      {R"({"engaged": false, "target_kmh": 80})", "metric", ""},
      {R"({"target_kmh": 80})", "metric", ""},
      {R"({"engaged": true, "target_kmh": "80"})", "metric", ""},
      {R"({"engaged": true, "target_kmh": null})", "metric", ""},
      {R"({"engaged": true})", "metric", ""},
      {R"({"engaged": true, "target_kmh": 80.4})", "metric", "Target speed 80 km/h"},
      {R"({"engaged": true, "target_kmh": 100})", "imperial", "Target speed 62 mph"},
      {R"({"engaged": true, "gps_drive_state": "OBSTACLE STOP", "gps_static_obstacle": {"distance_m": 12.25}})",
       "metric", "Obstacle ahead · 12.2 m"},
      {R"({"engaged": true, "gps_drive_state": "OBSTACLE STOP", "target_kmh": 30})", "metric", "Obstacle ahead"},
      {R"({"engaged": true, "gps_drive_state": "CHECK OBSTACLE",
           "gps_static_obstacle": {"last_rejection": "too far"}})",
       "metric", "Checking obstacles · too far"},
      {R"({"engaged": true, "gps_drive_state": "CHECK OBSTACLE",
           "gps_static_obstacle": {"last_rejection": ""}})",
       "metric", "Waiting for obstacle scan"},
      {R"({"engaged": true, "target_kmh": 71.95, "gps_static_obstacle": {"status": "limited", "cap_ms": 20}})",
       "metric", "Speed capped by obstacle · 72 km/h"},
      {R"({"engaged": true, "target_kmh": 71.8, "gps_static_obstacle": {"status": "limited", "cap_ms": 20}})",
       "metric", "Target speed 72 km/h"},
      {R"({"engaged": true, "gps_static_obstacle": {"status": "limited", "cap_ms": 20}})", "imperial",
       "Speed capped by obstacle · 45 mph"},
      {R"({"engaged": true, "target_kmh": 50, "gps_static_obstacle": {"status": "clear", "cap_ms": 20}})", "metric",
       "Target speed 50 km/h"},
      {R"({"engaged": true, "target_kmh": 50, "traffic_source": "npc_follow"})", "metric",
       "Adjusting speed for vehicle ahead"},
      {R"({"engaged": true, "target_kmh": 50, "traffic_source": "acc"})", "metric", "Target speed 50 km/h"},
  };
  // The capped text depends on how close the target is to the cap. 20 m/s is 72 km/h: a target of
  // 71.95 counts as capped, 71.8 does not, although both print as 72. With no target at all the
  // cap is shown by itself, 44.7 mph rounded to 45.
  expect_lines(format_speed_control_line, cases);
}

// Two kinds of field behave differently here. Controller flag, game id and session id can only
// veto: a missing or mistyped value is ignored, and a session id is compared only when it is a
// non-negative integer, so 8.0, 7.5 and -8 do not count as a mismatch. The assistance fields must
// be positively right: ready has to be the boolean true, and a missing state fails.
TEST(CheckControlsAvailable, AllRulesMustHold) {
  shm::TelemetrySnapshot paused = frame();
  paused.paused = 1;
  struct Case {
    std::optional<shm::TelemetrySnapshot> telemetry;
    Json status;
    bool available;
  } cases[] = {
      {frame(), ready_status(), true},
      {std::nullopt, ready_status(), false},
      {paused, ready_status(), false},
      {frame(), Json::array(), false},
      {frame(), with(ready_status(), R"({"controller_available": false})"), false},
      {frame(), with(ready_status(), R"({"controller_available": "no"})"), true},
      {frame(), with(ready_status(), R"({"session": {"game_id": "ats"}})"), false},
      {frame(), with(ready_status(), R"({"session": {"game_id": 5}})"), true},
      {frame(), with(ready_status(), R"({"session": {"session_id": 8}})"), false},
      {frame(), with(ready_status(), R"({"session": {"session_id": -8}})"), true},
      {frame(), with(ready_status(), R"({"session": {"session_id": 8.0}})"), true},
      {frame(), with(ready_status(), R"({"session": {"session_id": 7.5}})"), true},
      {frame(), with(ready_status(), R"({"session": "eut2"})"), true},
      {frame(), with(ready_status(), R"({"assistance": {"ready": false}})"), false},
      {frame(), with(ready_status(), R"({"assistance": {"ready": 1}})"), false},
      {frame(), with(ready_status(), R"({"assistance": {"state": "input_inactive"}})"), false},
      {frame(), with(ready_status(), R"({"assistance": {"state": "session_changed"}})"), false},
      {frame(), with(ready_status(), R"({"assistance": {"state": "speed_off"}})"), true},
      {frame(), with(ready_status(), R"({"assistance": {"state": null}})"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_controls_available(c.telemetry, c.status), c.available) << c.status.dump();
}

// A controller reported as unavailable makes the state unknown even if engaged is true, because
// that value can no longer be relied on. If the flag is absent, engaged alone decides, and it must
// be a boolean: 1 is unknown, not engaged.
TEST(EngagedState, BooleanOrUnknown) {
  const Json substitute = Json::parse(
      R"({"controller_available": false, "assistance": {"state": "error", "ready": false, "message": "timed out"}})");
  EXPECT_EQ(engaged_state(substitute), EngagedState::Unknown);
  EXPECT_EQ(engaged_state(with(substitute, R"({"engaged": true})")), EngagedState::Unknown);
  EXPECT_EQ(engaged_state(Json::parse(R"({"engaged": true})")), EngagedState::Engaged);
  EXPECT_EQ(engaged_state(Json::parse(R"({"engaged": false, "controller_available": true})")),
            EngagedState::NotEngaged);
  EXPECT_EQ(engaged_state(Json::parse(R"({"engaged": 1})")), EngagedState::Unknown);
  EXPECT_EQ(engaged_state(Json::parse("null")), EngagedState::Unknown);
}

// With controls available, the message is the assistance text, or Ready when there is none,
// followed by the speed control line if that is not empty. Without them the speed is "--" and no
// speed control line is added, even with red_braking set. The UNKNOWN badge is kept for a
// controller that does not answer, and its error text is put into the message.
TEST(BuildStatusView, SpeedBadgeAndMessage) {
  struct Case {
    std::optional<shm::TelemetrySnapshot> telemetry;
    Json status;
    const char* units;
    const char* speed;
    const char* badge;
    const char* message;
  } cases[] = {
      {frame(27.7778F), with(ready_status(), R"({"engaged": true})"), "imperial", "62 mph", "ENGAGED", "Ready"},
      {frame(27.7778F), ready_status(), "furlongs", "100 km/h", "READY", "Ready"},
      {frame(-0.1F), ready_status(), "metric", "-0 km/h", "READY", "Ready"},
      {frame(), with(ready_status(), R"({"red_braking": true, "assistance": {"message": "Ready — manual driving"}})"),
       "metric", "36 km/h", "READY", "Ready — manual driving · Braking for a traffic signal"},
      {frame(), with(ready_status(), R"({"red_braking": true})"), "metric", "36 km/h", "READY",
       "Ready · Braking for a traffic signal"},
      {frame(), with(ready_status(), R"({"engaged": true, "target_kmh": 50})"), "metric", "36 km/h", "ENGAGED",
       "Ready · Target speed 50 km/h"},
      {std::nullopt, with(ready_status(), R"({"assistance": {"message": "Game not running"}})"), "metric", "--",
       "WAITING", "Game not running"},
      {std::nullopt, ready_status(), "metric", "--", "WAITING", "Waiting for game · controls unavailable"},
      {frame(), with(ready_status(), R"({"assistance": {"state": "input_inactive"}})"), "metric", "--", "WAITING",
       "Waiting for game · controls unavailable"},
      {frame(), with(ready_status(), R"({"session": {"game_id": "ats"}, "red_braking": true})"), "metric", "--",
       "WAITING", "Waiting for game · controls unavailable"},
      {frame(), Json::parse(R"({"controller_available": false,
          "assistance": {"state": "error", "ready": false, "message": "connection refused"}})"),
       "metric", "--", "UNKNOWN", "The controller is not answering: connection refused"},
  };
  for (const auto& c : cases) {
    const StatusView v = view_of(c.telemetry, c.status, {}, c.units);
    EXPECT_EQ(v.speed_text, c.speed) << c.status.dump();
    EXPECT_EQ(v.badge, c.badge) << c.status.dump();
    EXPECT_EQ(v.message, c.message) << c.status.dump();
  }
}

TEST(BuildStatusView, TelemetryNumbersLinesAndFlags) {
  const Json status = with(ready_status(), R"({"engaged": true, "settings": {"speed_mode": "road_limit"}})");
  auto p = prefs({});
  p.overlay_locked = true;
  p.overlay_click_through = true;
  // The two booleans are show_route, then perspective_3d. They are given different values so that
  // swapping them would fail the checks below.
  const StatusView v = build_status_view(frame(), status, p, "metric", true, false, {});
  EXPECT_TRUE(v.controls_available);
  EXPECT_TRUE(v.engaged);
  EXPECT_EQ(v.profile_line, "Truck · Follow game road limit");
  EXPECT_EQ(v.feature_line, "Hard limiter OFF · independent");
  EXPECT_EQ(v.interventions_line, "");
  EXPECT_EQ(v.pos_x, 1.5);
  EXPECT_EQ(v.pos_y, 2.5);
  EXPECT_EQ(v.pos_z, -3.5);
  EXPECT_EQ(v.heading, 0.25F);
  EXPECT_TRUE(v.show_route);
  EXPECT_FALSE(v.perspective_3d);
  EXPECT_TRUE(v.locked);
  EXPECT_TRUE(v.click_through);

  // Telemetry numbers are copied even while the controls are unavailable, and are 0 without it.
  const StatusView waiting = view_of(frame(), Json::object());
  EXPECT_FALSE(waiting.controls_available);
  EXPECT_EQ(waiting.pos_x, 1.5);
  const StatusView none = view_of(std::nullopt, status);
  EXPECT_EQ(none.pos_x, 0.0);
  EXPECT_EQ(none.heading, 0.0F);
}

TEST(BuildStatusView, InterventionsLineIsTheCompactJournalLine) {
  const Json status = with(ready_status(), R"({"interventions": {"owned": {}, "pending_releases": {}}})");
  const StatusView v = view_of(frame(), status);
  EXPECT_EQ(v.interventions_line, config::interventions::status_text(status, true));
  EXPECT_FALSE(v.interventions_line.empty());
  EXPECT_EQ(v.interventions_line.find('\n'), std::string::npos);
  // The merge patch removes the key, so this is the case of a status without a journal, which
  // gives an empty line.
  EXPECT_EQ(view_of(frame(), with(ready_status(), R"({"interventions": null})")).interventions_line, "");
}

// Bad entries are skipped one by one and do not spoil the rest of their list. A 2D point needs two
// leading numbers and a 3D point three; further numbers are ignored, so [4, 5, 6] becomes {4, 5}.
// A box needs at least three corners, which drops the first one. No telemetry is passed, so the
// geometry has to come from the status alone.
TEST(BuildStatusView, PreviewAndObstacleGeometry) {
  const Json status = Json::parse(R"({
    "gps_preview_geometry": {"points": [[1, 2], [3], "x", [4, 5, 6], [7, "8"]], "exits": [[9, 10]]},
    "gps_static_obstacle": {
      "trailer_boxes": [[[0, 0], [1, 0]], [[0, 0], [1, 0], [1, 1]], 5],
      "contact": {"triangle_world": [[1, 2, 3], [1, 2], [4, 5, 6], [7, 8, 9, 10]]}}})");
  const StatusView v = view_of(std::nullopt, status);
  EXPECT_EQ(v.preview_points, (std::vector<Point2>{{1, 2}, {4, 5}}));
  EXPECT_EQ(v.preview_exits, (std::vector<Point2>{{9, 10}}));
  ASSERT_EQ(v.trailer_boxes.size(), 1u);
  EXPECT_EQ(v.trailer_boxes[0], (std::vector<Point2>{{0, 0}, {1, 0}, {1, 1}}));
  ASSERT_TRUE(v.contact_triangle.has_value());
  EXPECT_EQ(*v.contact_triangle, (std::vector<Point3>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));

  // Only two valid corners are left here, and a triangle is given whole or not at all. The preview
  // geometry is an array instead of an object and yields no points.
  const Json two = Json::parse(R"({"gps_static_obstacle": {"contact": {"triangle_world": [[1, 2, 3], [4, 5, 6]]}},
                                   "gps_preview_geometry": [[1, 2]]})");
  const StatusView v2 = view_of(std::nullopt, two);
  EXPECT_FALSE(v2.contact_triangle.has_value());
  EXPECT_TRUE(v2.preview_points.empty());
}

// The index is passed by reference and ends up just past the point returned, so repeated calls
// walk the array. The first call skips [1, 2], returns element 1 and leaves 2; the second skips
// null and returns element 3. At the end, or on a value that is not an array, the result is empty.
TEST(NextPoint3d, StepsOverTheArray) {
  const Json array = Json::parse(R"([[1, 2], [1, 2, 3], null, [4, 5, 6.5]])");
  std::size_t index = 0;
  EXPECT_EQ(next_point_3d(array, index), (Point3{1, 2, 3}));
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(next_point_3d(array, index), (Point3{4, 5, 6.5}));
  EXPECT_EQ(next_point_3d(array, index), std::nullopt);
  index = 0;
  EXPECT_EQ(next_point_3d(Json::object(), index), std::nullopt);
}

// Chip rows and the actions of the config store are matched by position, since label and group are
// compared index by index. Adding, removing or moving an action therefore has to be done in both
// tables and in the list below.
TEST(ChipTable, HoldsTheTwentyRowsInOrder) {
  using K = OverlayChipKind;
  struct Row {
    const char* id;
    K kind;
    std::optional<std::string_view> input;
    std::optional<std::string_view> state_key;
    std::optional<std::uint8_t> preset;
  };
  const Row want[] = {
      {"autopilot", K::autopilot, {}, {}, {}},
      {"release_all", K::release_all, {}, {}, {}},
      {"limiter", K::feature, "speed_limiter", {}, {}},
      {"curve", K::feature, "curve_speed", {}, {}},
      {"speed_control", K::feature, "speed_control", {}, {}},
      {"left_blinker", K::button_tap, "lblinker", "light_lblinker", {}},
      {"right_blinker", K::button_tap, "rblinker", "light_rblinker", {}},
      {"hazards", K::button_tap, "flasher4way", "hazard_warning", {}},
      {"horn", K::button_hold, "horn", {}, {}},
      {"lights", K::button_tap, "light", "light_low_beam", {}},
      {"high_beam", K::button_tap, "hblight", "light_high_beam", {}},
      {"beacon", K::button_tap, "beacon", "light_beacon", {}},
      {"wipers", K::button_tap, "wipers", "wipers", {}},
      {"engine", K::button_tap, "ignitionstrt", "engine_enabled", {}},
      {"parking_brake", K::button_tap, "parkingbrake", "parking_brake", {}},
      {"attach", K::button_tap, "attach", "trailer_connected", {}},
      {"activate", K::button_tap, "activate", {}, {}},
      {"pause", K::button_tap, "pause", {}, {}},
      {"camera_1", K::camera_preset, {}, {}, std::uint8_t{1}},
      {"camera_5", K::camera_preset, {}, {}, std::uint8_t{5}},
  };
  const auto& rows = overlay_chips();
  const auto& actions = config::store::overlay_actions();
  ASSERT_EQ(rows.size(), std::size(want));
  ASSERT_EQ(actions.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, want[i].id);
    EXPECT_EQ(rows[i].kind, want[i].kind) << want[i].id;
    EXPECT_EQ(rows[i].input_or_feature, want[i].input) << want[i].id;
    EXPECT_EQ(rows[i].state_key, want[i].state_key) << want[i].id;
    EXPECT_EQ(rows[i].preset, want[i].preset) << want[i].id;
    EXPECT_EQ(rows[i].label, actions[i].label);
    EXPECT_EQ(rows[i].group, actions[i].group);
    // Compares addresses, so the lookup must return the row inside the shared table and not a
    // copy.
    EXPECT_EQ(overlay_chip(want[i].id), &rows[i]);
  }
  EXPECT_EQ(overlay_chip("nope"), nullptr);
}

// Chips keep the order of the configured ids; an unknown id takes no slot and a repeated one gives
// two chips. Release all stays enabled without telemetry, so it can be used when the other
// controls cannot.
TEST(BuildStatusView, ChipsFollowTheConfiguredIdsAndSkipUnknownOnes) {
  const std::vector<std::string> ids{"horn", "nope", "release_all"};
  const StatusView on = view_of(frame(), ready_status(), ids);
  ASSERT_EQ(on.chips.size(), 2u);
  EXPECT_EQ(on.chips[0], (StatusChip{"horn", "Horn", true, false, OverlayChipKind::button_hold}));
  EXPECT_EQ(on.chips[1], (StatusChip{"release_all", "Release all", true, false, OverlayChipKind::release_all}));

  const StatusView off = view_of(std::nullopt, ready_status(), ids);
  ASSERT_EQ(off.chips.size(), 2u);
  EXPECT_FALSE(off.chips[0].enabled);
  EXPECT_TRUE(off.chips[1].enabled);

  // Held from the control center: shown on even without controls.
  const StatusView held = view_of(std::nullopt, ready_status(), ids, "metric", {"horn"});
  EXPECT_TRUE(held.chips[0].active);
  EXPECT_FALSE(held.chips[0].enabled);
  EXPECT_FALSE(held.chips[1].active);

  const StatusView twice = view_of(frame(), ready_status(), {"horn", "horn"});
  EXPECT_EQ(twice.chips.size(), 2u);
}

// The autopilot chip follows the engaged state. Unknown still offers Release, enabled but not lit,
// even without telemetry, so that a truck that may be engaged can be let go. If the state is known
// but the controls are unavailable, the chip falls back to a disabled Engage, and feature chips
// read OFF whatever the status says.
TEST(BuildStatusView, ChipStateAndLabels) {
  struct Case {
    std::optional<shm::TelemetrySnapshot> telemetry;
    Json status;
    const char* id;
    const char* label;
    bool enabled;
    bool active;
  } cases[] = {
      {frame(), ready_status(), "autopilot", "Engage", true, false},
      {frame(), with(ready_status(), R"({"engaged": true})"), "autopilot", "Release", true, true},
      {std::nullopt, with(ready_status(), R"({"engaged": true})"), "autopilot", "Engage", false, false},
      {frame(), with(ready_status(), R"({"engaged": "yes"})"), "autopilot", "Release", true, false},
      {std::nullopt, Json::parse(R"({"controller_available": false, "assistance": {"state": "error"}})"), "autopilot",
       "Release", true, false},
      {frame(), with(ready_status(), R"({"features": {"curve_speed": true}})"), "curve", "Curve ON", true, true},
      {frame(), with(ready_status(), R"({"features": {"speed_limiter": false}})"), "limiter", "Limiter OFF", true,
       false},
      {frame(), with(ready_status(), R"({"features": {"speed_control": true}})"), "speed_control", "Speed ON", true,
       true},
      {std::nullopt, with(ready_status(), R"({"features": {"curve_speed": true}})"), "curve", "Curve OFF", false,
       false},
      {frame(), with(ready_status(), R"({"camera": 1})"), "camera_1", "Interior camera", true, true},
      {frame(), with(ready_status(), R"({"camera": 257})"), "camera_1", "Interior camera", true, true},
      {frame(), with(ready_status(), R"({"camera": 1.0})"), "camera_1", "Interior camera", true, false},
      {frame(), with(ready_status(), R"({"camera": -255})"), "camera_1", "Interior camera", true, false},
      {frame(), with(ready_status(), R"({"camera": 5})"), "camera_1", "Interior camera", true, false},
      {frame(), with(ready_status(), R"({"camera": 5})"), "camera_5", "Hood camera", true, true},
      {frame(), ready_status(), "lights", "Headlights", true, false},
      {frame(), ready_status(), "activate", "Activate", true, false},
  };
  for (const auto& c : cases) {
    const StatusView v = view_of(c.telemetry, c.status, {c.id});
    ASSERT_EQ(v.chips.size(), 1u);
    EXPECT_EQ(v.chips[0].label, c.label) << c.id << " " << c.status.dump();
    EXPECT_EQ(v.chips[0].enabled, c.enabled) << c.id << " " << c.status.dump();
    EXPECT_EQ(v.chips[0].active, c.active) << c.id << " " << c.status.dump();
  }
}

TEST(BuildStatusView, ButtonChipsShowTheirTruckFlag) {
  auto telemetry = frame();
  // The bit position is looked up by the same name as the chip's state_key, so the test does not
  // depend on the flag layout. The name has to be a known one, because the optional is
  // dereferenced directly. Only this bit is set, which is why the high beam chip must stay dark.
  telemetry.truck_flags = 1U << *shm::truck_flag_bit("light_low_beam");
  const StatusView v = view_of(telemetry, ready_status(), {"lights", "high_beam"});
  EXPECT_TRUE(v.chips[0].active);
  EXPECT_FALSE(v.chips[1].active);
  // Flags say nothing while the controls are unavailable.
  const StatusView waiting = view_of(telemetry, Json::object(), {"lights"});
  EXPECT_FALSE(waiting.chips[0].active);
}

}  // namespace
}  // namespace drovara::overlay
