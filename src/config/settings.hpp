#pragma once
// The 29 user settings of the controller, their defaults, allowed ranges and values, their JSON
// form and the km/h <-> display unit conversions. Speeds are stored in km/h whatever
// display_units says. All functions here are pure.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::config {

struct Settings {
  std::string display_units = "metric";  // "metric" or "imperial"
  double speed_offset_kmh = 0;
  bool road_offset_enabled = false;
  double max_speed_kmh = 85;
  std::string speed_mode = "road_limit";  // "road_limit" or "manual"
  double manual_speed_kmh = 0;            // 0 means unset
  double fallback_limit_kmh = 50;
  double min_cruise_kmh = 35;
  double cruise_step_kmh = 5;
  double queue_gap_m = 4;
  double red_brake_distance_m = 37;  // stated for 30 mph
  double acc_time_gap_s = 2;
  double acc_min_gap_m = 15;
  double acc_feed_timeout_s = 2;
  double hazard_brake_threshold = 0.9;  // brake input 0..1
  double hazard_duration_s = 5;
  double blinker_yaw_degs = 7;
  double blinker_delay_s = 0.5;
  double limiter_kmh = 100;
  double curve_lat_accel = 2;  // m/s²
  double curve_min_kmh = 20;
  bool lights_always_on = true;
  double lights_manual_pause_s = 300;
  double loop_hz = 20;
  std::string hotkey_engage = "ctrl+alt+a";
  std::string hotkey_release_all = "ctrl+alt+r";
  std::string hotkey_limiter = "ctrl+alt+l";
  std::string hotkey_curve = "ctrl+alt+c";
  bool overlay_click_through = true;

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct SettingRange {
  std::string_view key;
  double min;
  double max;
};

// One row per number setting; inclusive bounds.
inline constexpr std::array<SettingRange, 20> kSettingRanges = {{
    {"speed_offset_kmh", -20, 20},     {"max_speed_kmh", 30, 150},         {"manual_speed_kmh", 0, 200},
    {"fallback_limit_kmh", 20, 150},   {"min_cruise_kmh", 20, 60},         {"cruise_step_kmh", 1, 10},
    {"queue_gap_m", 2, 10},            {"red_brake_distance_m", 28, 80},   {"acc_time_gap_s", 1, 4},
    {"acc_min_gap_m", 5, 50},          {"acc_feed_timeout_s", 0.5, 10},    {"hazard_brake_threshold", 0.5, 1},
    {"hazard_duration_s", 1, 30},      {"blinker_yaw_degs", 2, 25},        {"blinker_delay_s", 0.1, 3},
    {"limiter_kmh", 20, 150},          {"curve_lat_accel", 0.5, 6},        {"curve_min_kmh", 10, 60},
    {"lights_manual_pause_s", 0, 3600}, {"loop_hz", 5, 50},
}};

// Longest text a text setting may hold, in UTF-8 bytes.
inline constexpr std::size_t kMaxSettingTextBytes = 80;

Settings default_settings();

inline constexpr std::size_t kSettingCount = 29;
// The setting keys in record order (the order of the fields above).
const std::array<std::string_view, kSettingCount>& setting_names();

// An object with exactly the 29 keys; non-finite numbers become null.
util::Json settings_to_json(const Settings& settings);

// Reads the members that name fields (others are skipped unread); fields without a member keep
// their defaults. A member of the wrong kind fails the read with the JSON reader's type error.
// No range or allowed value is checked.
util::Result<Settings> deserialize_settings(const util::Json& object);

// The strict check: the given members, numbers as floats, or the message of the first failing
// member in ascending key order.
util::Result<util::Json> validate_settings_object(const util::Json& value);

// (minimum, maximum) of a number setting; nothing for any other key.
std::optional<std::pair<double, double>> setting_range(std::string_view key);

// If speed_mode is "manual" without a positive manual speed, warns and goes back to "road_limit".
void drop_manual_mode_without_target(Settings& settings);

// "km/h" for "metric", "mph" for "imperial".
std::optional<std::string_view> speed_unit_label(std::string_view display_units);

enum class UnitConversionError { UnknownUnits, NotFinite };
// "display_units must be metric or imperial" / "display value must be a finite number".
std::string_view unit_conversion_error_text(UnitConversionError error);

util::Result<double, UnitConversionError> kmh_to_display(double kmh, std::string_view display_units);
util::Result<double, UnitConversionError> display_to_kmh(double value, std::string_view display_units);

}  // namespace drovara::config
