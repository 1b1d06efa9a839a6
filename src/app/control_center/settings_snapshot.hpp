#pragma once
// The window's own short event log, and the settings edit buffer that the Settings, Features
// and Drive screens share, refreshed from the polled status unless the user has unsaved edits.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "overlay/hotkey.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

// The 80 most recent lines, oldest first, in memory only; a line is stored as given.
class EventLog {
 public:
  static constexpr std::size_t kCapacity = 80;
  void push(std::string line);
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  std::deque<std::string> lines_;
};

struct NumericSettingRange {
  std::string_view key;
  double min;
  double max;
};

// The 20 numeric settings, in the order the Settings screen lists them.
inline constexpr std::array<NumericSettingRange, 20> kNumericSettingRanges{{
    {"acc_time_gap_s", 1, 4},          {"queue_gap_m", 2, 10},           {"red_brake_distance_m", 28, 80},
    {"manual_speed_kmh", 0, 200},      {"min_cruise_kmh", 20, 60},       {"cruise_step_kmh", 1, 10},
    {"acc_min_gap_m", 5, 50},          {"acc_feed_timeout_s", 0.5, 10},  {"hazard_brake_threshold", 0.5, 1},
    {"hazard_duration_s", 1, 30},      {"limiter_kmh", 20, 150},         {"curve_lat_accel", 0.5, 6},
    {"curve_min_kmh", 10, 60},         {"blinker_yaw_degs", 2, 25},      {"blinker_delay_s", 0.1, 3},
    {"fallback_limit_kmh", 20, 150},   {"lights_manual_pause_s", 0, 3600}, {"loop_hz", 5, 50},
    {"max_speed_kmh", 30, 150},        {"speed_offset_kmh", -20, 20},
}};

struct SettingsBuffer {
  std::map<std::string, double> numeric_settings;
  std::string manual_speed_text;
  std::string speed_offset_text;
  // Set while the Drive screen's field holds a typed text; its row's buttons clear it.
  bool manual_speed_edited = false;
  bool speed_offset_edited = false;
  bool lights_always_on = false;
  std::string hotkey_engage;
  std::string hotkey_release_all;
  std::string hotkey_limiter;
  std::string hotkey_curve;
  std::int64_t last_settings_revision = -1;
  // The Settings screen's unsaved edits: while set the snapshot leaves the whole buffer alone.
  bool settings_dirty = false;
  // Keys a Features slider is editing and has not sent yet, each with its draft value from before
  // the edit (none: the draft had no entry). The snapshot leaves these entries alone; a new
  // revision drops them with the other edits.
  std::map<std::string, std::optional<double>> feature_pending;
};

// The buffer as the window starts with it, from the controller's settings record.
SettingsBuffer settings_buffer_from(const config::Settings& settings);

// A km/h value in the display units ("imperial" exactly: mph), rounded to a whole number; a
// value that cannot be converted is shown as it is.
std::string speed_text(double kmh, std::string_view display_units);

// The vehicle revision the status reports: its integer "vehicle" → "revision", else 0.
std::int64_t status_revision(const util::Json& status);

// Refreshes the buffer from a polled status (see settings_snapshot.cpp for the rules). A new
// revision raises `epoch` by one. `hotkeys` may be null.
void sync_settings_from_status(SettingsBuffer& buffer, std::atomic<std::uint64_t>& epoch,
                               overlay::HotkeyThreadHandle* hotkeys, const util::Json& status);

}  // namespace drovara::app
