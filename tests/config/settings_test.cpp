/*
 * Follows the settings between their record and their JSON form, where three functions differ in
 * what they promise. The writer emits every key; the strict check tests names, kinds, ranges and
 * allowed words but returns only the members it was given; the reader tests kinds alone and fills
 * gaps with defaults. Because the reader lets odd values through, a separate step repairs a manual
 * mode that has no target speed. The display conversions at the end stand apart from this path.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/log_capture.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

using util::Json;

// Turns success into a marker text, so one comparison covers both outcomes and a failed one shows
// the real message.
std::string error_of(const Json& value) {
  auto r = validate_settings_object(value);
  return r ? std::string("<passed>") : r.error().message;
}

TEST(Settings, DefaultsWriteAllKeysInByteOrderAndReadBack) {
  const Settings defaults = default_settings();
  const Json json = settings_to_json(defaults);
  // The 29 keys are 20 numbers, 3 booleans and 6 strings; a new setting changes this count, the
  // list below and, if numeric, the count of ranges in the next test.
  ASSERT_EQ(json.size(), 29u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  const std::vector<std::string> want = {
      "acc_feed_timeout_s", "acc_min_gap_m", "acc_time_gap_s", "blinker_delay_s", "blinker_yaw_degs",
      "cruise_step_kmh", "curve_lat_accel", "curve_min_kmh", "display_units", "fallback_limit_kmh",
      "hazard_brake_threshold", "hazard_duration_s", "hotkey_curve", "hotkey_engage", "hotkey_limiter",
      "hotkey_release_all", "lights_always_on", "lights_manual_pause_s", "limiter_kmh", "loop_hz",
      "manual_speed_kmh", "max_speed_kmh", "min_cruise_kmh", "overlay_click_through", "queue_gap_m",
      "red_brake_distance_m", "road_offset_enabled", "speed_mode", "speed_offset_kmh"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(json["display_units"], "metric");
  EXPECT_EQ(json["speed_mode"], "road_limit");
  EXPECT_EQ(json["hotkey_engage"], "ctrl+alt+a");
  EXPECT_EQ(json["hotkey_release_all"], "ctrl+alt+r");
  EXPECT_EQ(json["hotkey_limiter"], "ctrl+alt+l");
  EXPECT_EQ(json["hotkey_curve"], "ctrl+alt+c");
  // Whole values must stay floating point in the JSON, so 85 is written as 85.0; an integer would
  // compare equal as a number and yet change the file's text.
  EXPECT_TRUE(json["max_speed_kmh"].is_number_float());
  EXPECT_EQ(json["max_speed_kmh"].get<double>(), 85.0);
  EXPECT_EQ(json["hazard_brake_threshold"].get<double>(), 0.9);
  EXPECT_EQ(json["lights_manual_pause_s"].get<double>(), 300.0);
  EXPECT_EQ(json["lights_always_on"], true);
  EXPECT_EQ(json["road_offset_enabled"], false);
  EXPECT_EQ(json["overlay_click_through"], true);
  EXPECT_TRUE(util::dump_compact(json).starts_with(R"({"acc_feed_timeout_s":2.0,"acc_min_gap_m":15.0,)"));

  // The defaults must survive both ways back: the reader restores an equal record, and the strict
  // check returns the JSON unchanged.
  auto back = deserialize_settings(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, defaults);
  auto checked = validate_settings_object(json);
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, json);
}

TEST(Settings, EveryNumberKeyHasItsRangeAndNoOtherKeyHasOne) {
  const Json json = settings_to_json(default_settings());
  int numbers = 0;
  for (const auto& [key, value] : json.items()) {
    const auto range = setting_range(key);
    // Works in both directions: a number without a range fails, and so does a range on a boolean
    // or string key.
    EXPECT_EQ(range.has_value(), value.is_number()) << key;
    if (range) {
      ++numbers;
      // Each default has to lie inside its own range, or a freshly written file would be refused
      // by the strict check.
      EXPECT_LE(range->first, value.get<double>()) << key;
      EXPECT_GE(range->second, value.get<double>()) << key;
    }
  }
  EXPECT_EQ(numbers, 20);
  EXPECT_EQ(setting_range("loop_hz"), (std::pair<double, double>{5, 50}));
  EXPECT_EQ(setting_range("display_units"), std::nullopt);
  // Keys are matched exactly, so capitals find nothing.
  EXPECT_EQ(setting_range("LOOP_HZ"), std::nullopt);
}

TEST(Settings, NonFiniteNumbersAreWrittenAsNullAndThenRefused) {
  Settings s = default_settings();
  // JSON has no NaN, so the writer puts null in its place. Both ways of reading refuse that null,
  // which keeps a broken number from quietly turning into the default.
  s.loop_hz = std::numeric_limits<double>::quiet_NaN();
  const Json json = settings_to_json(s);
  EXPECT_TRUE(json["loop_hz"].is_null());
  EXPECT_EQ(error_of(json), "loop_hz must be a finite number");
  auto read = deserialize_settings(json);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "invalid type: null, expected f64");
}

struct StrictCase {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  const char* json;
  const char* message;  // nullptr: passes
};

class StrictCheck : public ::testing::TestWithParam<StrictCase> {};

// The cases without a message assert success; the others compare the whole text, since the user is
// shown the key and its limits.
TEST_P(StrictCheck, MessageOfTheFirstFailingMember) {
  const StrictCase& c = GetParam();
  auto r = validate_settings_object(Json::parse(c.json));
  if (c.message == nullptr) {
    EXPECT_TRUE(r) << r.error().message;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Both ends of a range are allowed: 5 and 50 pass for loop_hz, 4.999 does not. With several bad
// members the smallest key wins, so acc_time_gap_s is reported before loop_hz although it is
// written second. Manual mode with a target of 0 passes, because members are checked one at a time
// and 0 is within the target's range.
INSTANTIATE_TEST_SUITE_P(
    Settings, StrictCheck,
    ::testing::Values(
        StrictCase{"not_object_array", "[]", "settings/features must be an object"},
        StrictCase{"not_object_string", "\"x\"", "settings/features must be an object"},
        StrictCase{"empty", "{}", nullptr},
        StrictCase{"loop_hz_low_end", R"({"loop_hz": 5})", nullptr},
        StrictCase{"loop_hz_high_end", R"({"loop_hz": 50})", nullptr},
        StrictCase{"loop_hz_below", R"({"loop_hz": 4.999})", "loop_hz must be between 5 and 50"},
        StrictCase{"offset_low_end", R"({"speed_offset_kmh": -20})", nullptr},
        StrictCase{"offset_below", R"({"speed_offset_kmh": -20.5})", "speed_offset_kmh must be between -20 and 20"},
        StrictCase{"manual_zero", R"({"manual_speed_kmh": 0})", nullptr},
        StrictCase{"pause_high_end", R"({"lights_manual_pause_s": 3600})", nullptr},
        StrictCase{"pause_above", R"({"lights_manual_pause_s": 3600.5})", "lights_manual_pause_s must be between 0 and 3600"},
        StrictCase{"gap_bounds", R"({"acc_time_gap_s": 0})", "acc_time_gap_s must be between 1 and 4"},
        StrictCase{"delay_bounds", R"({"blinker_delay_s": 0.05})", "blinker_delay_s must be between 0.1 and 3"},
        StrictCase{"feed_bounds", R"({"acc_feed_timeout_s": 11})", "acc_feed_timeout_s must be between 0.5 and 10"},
        StrictCase{"hazard_bounds", R"({"hazard_brake_threshold": 1.01})", "hazard_brake_threshold must be between 0.5 and 1"},
        StrictCase{"smallest_key_wins", R"({"loop_hz": 99, "acc_time_gap_s": 9})", "acc_time_gap_s must be between 1 and 4"},
        StrictCase{"number_as_string", R"({"loop_hz": "20"})", "loop_hz must be a finite number"},
        StrictCase{"number_as_null", R"({"loop_hz": null})", "loop_hz must be a finite number"},
        StrictCase{"bool_as_int", R"({"lights_always_on": 1})", "lights_always_on must be true or false"},
        StrictCase{"bool_ok", R"({"lights_always_on": false})", nullptr},
        StrictCase{"units_case", R"({"display_units": "Metric"})", "display_units must be metric or imperial"},
        StrictCase{"units_imperial", R"({"display_units": "imperial"})", nullptr},
        StrictCase{"mode_manual", R"({"speed_mode": "manual", "manual_speed_kmh": 0})", nullptr},
        StrictCase{"mode_other", R"({"speed_mode": "auto"})", "speed_mode must be road_limit or manual"},
        StrictCase{"mode_not_string", R"({"speed_mode": 1})", "speed_mode must be a short string"},
        StrictCase{"hotkey_empty", R"({"hotkey_engage": ""})", nullptr},
        StrictCase{"hotkey_array", R"({"hotkey_curve": []})", "hotkey_curve must be a short string"},
        StrictCase{"underscore", R"({"_comment": "hi"})", "unknown setting/feature '_comment'"},
        StrictCase{"feature_name", R"({"speed_control": true})", "unknown setting/feature 'speed_control'"},
        StrictCase{"empty_key", R"({"": 1})", "unknown setting/feature ''"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, StrictCheckNormalisesNumbersAndKeepsOnlyGivenMembers) {
  // The integer 20 comes back as 20.0 and the keys come back sorted. No defaults are added, so a
  // caller can merge the result without overwriting settings that were not sent.
  auto r = validate_settings_object(Json::parse(R"({"loop_hz": 20, "hotkey_engage": "f9"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)["loop_hz"].is_number_float());
  EXPECT_EQ(util::dump_compact(*r), R"({"hotkey_engage":"f9","loop_hz":20.0})");
}

TEST(Settings, HotkeyLengthCountsUtf8Bytes) {
  // The limit is 80 bytes inclusive. The umlaut case below has only 41 characters and would pass
  // if characters were counted, but its 82 bytes are too many.
  EXPECT_EQ(error_of(Json{{"hotkey_engage", std::string(80, 'k')}}), "<passed>");
  EXPECT_EQ(error_of(Json{{"hotkey_engage", std::string(81, 'k')}}), "hotkey_engage must be a short string");
  std::string umlauts;
  for (int i = 0; i < 41; ++i) umlauts += "\xC3\xA4";  // 41 characters, 82 bytes
  EXPECT_EQ(error_of(Json{{"hotkey_engage", umlauts}}), "hotkey_engage must be a short string");
}

TEST(Settings, ReaderSkipsUnknownMembersAndChecksKinds) {
  // The integer is accepted where a floating-point value is expected, the unknown member is
  // ignored, and the members not named keep their defaults.
  auto r = deserialize_settings(Json::parse(R"({"loop_hz": 30, "extra": [1, 2]})"));
  ASSERT_TRUE(r);
  Settings want = default_settings();
  want.loop_hz = 30.0;
  EXPECT_EQ(*r, want);

  struct Case {
    const char* json;
    const char* message;
  };
  // The messages quote the value found for strings, integers and booleans but only the kind for
  // null and maps. In the last case both members are wrong, and loop_hz is reported because it
  // sorts before max_speed_kmh.
  const Case cases[] = {
      {R"({"loop_hz": "30"})", "invalid type: string \"30\", expected f64"},
      {R"({"lights_always_on": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"display_units": false})", "invalid type: boolean `false`, expected a string"},
      {R"({"speed_mode": {}})", "invalid type: map, expected a string"},
      {R"({"max_speed_kmh": [], "loop_hz": null})", "invalid type: null, expected f64"},
  };
  for (const Case& c : cases) {
    auto bad = deserialize_settings(Json::parse(c.json));
    ASSERT_FALSE(bad) << c.json;
    EXPECT_EQ(bad.error().message, c.message);
  }
  // No range or allowed value is checked by the reader.
  auto lax = deserialize_settings(Json::parse(R"({"loop_hz": 999, "speed_mode": "warp"})"));
  // The strict check refuses both of these values, so a successful read alone does not mean that
  // the settings are within their limits.
  ASSERT_TRUE(lax);
  EXPECT_EQ(lax->loop_hz, 999.0);
  EXPECT_EQ(lax->speed_mode, "warp");
}

TEST(Settings, ManualModeWithoutTargetFallsBackWithAWarning) {
  testing::LogCapture capture;
  Settings s = default_settings();
  s.speed_mode = "manual";
  // Manual mode with a target of 0 has no speed to hold. The strict check accepts this pair, so
  // the fallback has to catch it.
  s.manual_speed_kmh = 0;
  drop_manual_mode_without_target(s);
  EXPECT_EQ(s.speed_mode, "road_limit");
  EXPECT_EQ(capture.messages(LogLevel::warn),
            std::vector<std::string>{"Ignoring saved manual speed mode without a positive target"});
  s.speed_mode = "manual";
  s.manual_speed_kmh = 60;
  drop_manual_mode_without_target(s);
  EXPECT_EQ(s.speed_mode, "manual");
  // Still the one record from the first call: a positive target is left alone without a warning.
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST(Settings, DisplayConversions) {
  EXPECT_EQ(speed_unit_label("metric"), std::optional<std::string_view>("km/h"));
  EXPECT_EQ(speed_unit_label("imperial"), std::optional<std::string_view>("mph"));
  EXPECT_EQ(speed_unit_label(""), std::nullopt);
  EXPECT_EQ(speed_unit_label("Metric"), std::nullopt);

  // One mile is 1.609344 km, so 100 / 1.609344 gives 62.137... and 60 * 1.609344 gives 96.56064.
  // The comparison is exact, so even a reordered calculation that changes the last bit would fail
  // here.
  EXPECT_EQ(*kmh_to_display(100, "imperial"), 62.13711922373339);
  EXPECT_EQ(*display_to_kmh(60, "imperial"), 96.56064);
  // Metric values pass through untouched in both directions, without any rounding.
  EXPECT_EQ(*kmh_to_display(88.5, "metric"), 88.5);
  EXPECT_EQ(*display_to_kmh(88.5, "metric"), 88.5);

  // Unit names are case-sensitive. An unknown name is an error and does not fall back to metric,
  // which would show a wrong speed as if it were right.
  const auto unknown = kmh_to_display(50, "Imperial");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), UnitConversionError::UnknownUnits);
  EXPECT_EQ(unit_conversion_error_text(unknown.error()), "display_units must be metric or imperial");
  EXPECT_EQ(display_to_kmh(50, "").error(), UnitConversionError::UnknownUnits);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(kmh_to_display(nan, "metric").error(), UnitConversionError::NotFinite);
  // Both arguments are bad here; the number is checked before the units, so NotFinite is the error
  // returned.
  EXPECT_EQ(display_to_kmh(-inf, "bogus").error(), UnitConversionError::NotFinite);
  EXPECT_EQ(unit_conversion_error_text(UnitConversionError::NotFinite), "display value must be a finite number");
}

}  // namespace
}  // namespace drovara::config
