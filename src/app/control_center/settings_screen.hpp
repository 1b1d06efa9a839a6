#pragma once
// The Settings screen: four cards of sliders over the numeric settings, the lights switch, the
// global hotkeys grid and the footer that applies and saves the whole edit buffer or reverts it.
// Its edits stay in the buffer, marked by `settings_dirty`, until the footer acts.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_center/gui_command.hpp"
#include "app/control_center/settings_snapshot.hpp"
#include "overlay/hotkey.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

inline constexpr const char* kSettingsAppliedNotice = "Applied and saved controller settings";
inline constexpr const char* kLightsAlwaysOnLabel = "Lights always on (EU 24/7 rule)";

struct SettingsSchemaRow {
  std::string_view group;
  std::string_view key;
  std::string_view label;  // "{unit}" stands for the speed unit shown
  double step;             // in the shown unit: 1 km/h or 1 mph for keys ending in "_kmh"
};
inline constexpr std::array<SettingsSchemaRow, 20> kSettingsSchema{{
    {"Speed & Targets", "manual_speed_kmh", "Manual set speed ({unit}; 0 = unset)", 1},
    {"Speed & Targets", "max_speed_kmh", "Profile max speed ({unit})", 1},
    {"Speed & Targets", "speed_offset_kmh", "Road limit offset ({unit})", 1},
    {"Speed & Targets", "fallback_limit_kmh", "Fallback limit when unknown ({unit})", 1},
    {"Speed & Targets", "min_cruise_kmh", "Min cruise speed ({unit})", 1},
    {"Speed & Targets", "cruise_step_kmh", "Cruise control step ({unit})", 1},
    {"Speed & Targets", "limiter_kmh", "Hard speed limiter ({unit})", 1},
    {"Braking & Curves", "curve_lat_accel", "Curve lateral g (m/s2)", 0.1},
    {"Braking & Curves", "curve_min_kmh", "Curve speed floor ({unit})", 1},
    {"Braking & Curves", "acc_time_gap_s", "Moving follow gap (s)", 0.5},
    {"Braking & Curves", "queue_gap_m", "Stopped queue bumper gap (m)", 1},
    {"Braking & Curves", "red_brake_distance_m", "Red-light brake start at 30 mph (m)", 1},
    {"Braking & Curves", "acc_min_gap_m", "Adaptive speed min gap (m)", 5},
    {"Braking & Curves", "acc_feed_timeout_s", "Adaptive feed timeout (s)", 0.5},
    {"Blinkers & Lights", "hazard_brake_threshold", "Emergency hazards brake threshold", 0.05},
    {"Blinkers & Lights", "hazard_duration_s", "Emergency hazards duration (s)", 1},
    {"Blinkers & Lights", "blinker_yaw_degs", "Auto blinker turn rate (deg/s)", 1},
    {"Blinkers & Lights", "blinker_delay_s", "Auto blinker delay (s)", 0.1},
    {"Blinkers & Lights", "lights_manual_pause_s", "Manual lights pause (s)", 60},
    {"Runtime", "loop_hz", "Control loop frequency (Hz)", 5},
}};
inline constexpr std::array<std::string_view, 4> kSettingsGroups{"Speed & Targets", "Braking & Curves",
                                                                 "Blinkers & Lights", "Runtime"};

// One slider as shown: range and value in mph for a speed in imperial units.
struct SettingsSlider {
  std::string_view key;
  std::string label;
  double value = 0;
  double min = 0;
  double max = 0;
  double step = 1;
  int decimals = 0;
};
// The sliders of a group's card, in table order.
std::vector<SettingsSlider> settings_sliders(std::string_view group, std::string_view display_units,
                                             const SettingsBuffer& buffer);
// The user moved the slider of `key` to `shown`: stored in km/h (snapped, clamped), buffer dirty.
void settings_slider_moved(SettingsBuffer& buffer, std::string_view key, double shown,
                           std::string_view display_units);

struct HotkeyRow {
  std::string_view label;
  std::string_view key;
  std::string SettingsBuffer::*text;
};
inline constexpr std::array<HotkeyRow, 4> kHotkeyRows{{
    {"Engage / Disengage", "hotkey_engage", &SettingsBuffer::hotkey_engage},
    {"Emergency Release All", "hotkey_release_all", &SettingsBuffer::hotkey_release_all},
    {"Toggle Speed Limiter", "hotkey_limiter", &SettingsBuffer::hotkey_limiter},
    {"Toggle Curve Speed", "hotkey_curve", &SettingsBuffer::hotkey_curve},
}};
// "Valid" or "Invalid syntax", as the hotkey grammar judges the text now.
std::string_view hotkey_verdict(std::string_view text);

// The update "Apply & Save Config" sends: the numbers in the map's order (non-finite as null),
// the lights switch, then each hotkey whose text parses.
util::Json settings_apply_object(const SettingsBuffer& buffer);
overlay::HotkeyTexts buffer_hotkey_texts(const SettingsBuffer& buffer);
// The click on "Apply & Save Config": the update with autosave and the save, in this order; the
// update also carries the speed mode `status` reports, which the screen never changes. The buffer
// is clean afterwards.
std::vector<GuiCommand> settings_apply_commands(SettingsBuffer& buffer, const util::Json& status);
// "Revert Unsaved": the buffer takes the controller's values from `status` again at once.
void settings_revert(SettingsBuffer& buffer, std::atomic<std::uint64_t>& epoch,
                     overlay::HotkeyThreadHandle* hotkeys, const util::Json& status);

}  // namespace drovara::app
