/*
 * Draws the feature switches with their help texts and sliders, and sends a command when a switch
 * is clicked or a slider is let go. Static tables tie each feature to its tunables; tunable_slider
 * converts a buffered value for display, tunable_moved writes a moved one back, and
 * tunable_released decides whether the edit is worth a command. The buffer holds slider values in
 * stored units, and the display units matter only on the way to and from the slider. Switches
 * follow the status and keep no state of their own here.
 */
#include "app/control_center/features_screen.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

#include <array>
#include <nlohmann/json.hpp>

#include "app/control_center/screen_sections.hpp"
#include "app/control_center/screen_widgets.hpp"
#include "app/control_center/slider_units.hpp"
#include "app/control_center/status_keys.hpp"
#include "app/control_center/ui_layer.hpp"
#include "config/features.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::app {

namespace {

using util::Json;

constexpr float kFilterFieldWidth = 260;
constexpr float kGroupTitleGap = 6;
constexpr float kFeatureRowGap = 4;

// Holds views only. The arrays below are constants that live as long as the program, so the spans
// stay valid.
struct FeatureTunables {
  std::string_view feature;
  std::span<const FeatureTunable> tunables;
};

// The numbers are minimum, maximum and step in stored units, here km/h. The minimum is also what a
// slider shows while the buffer has no value for the key.
constexpr std::array<FeatureTunable, 2> kSpeedControlTunables{{
    {"manual_speed_kmh", "Set speed (km/h)", 1, 200, 1},
    {"min_cruise_kmh", "Min cruise speed (km/h)", 20, 60, 1},
}};
// min_cruise_kmh is also listed under speed_control. Values are buffered by key and not by
// feature, so both sliders show and change the same number, and their ranges should be kept equal.
constexpr std::array<FeatureTunable, 2> kCruiseTunables{{
    {"min_cruise_kmh", "Min cruise speed (km/h)", 20, 60, 1},
    {"cruise_step_kmh", "Cruise step (km/h)", 1, 10, 1},
}};
constexpr std::array<FeatureTunable, 1> kLimiterTunables{{{"limiter_kmh", "Hard cap (km/h)", 20, 150, 1}}};
constexpr std::array<FeatureTunable, 2> kCurveTunables{{
    {"curve_lat_accel", "Cornering g (m/s\u00b2)", 0.5, 6, 0.1},
    {"curve_min_kmh", "Speed floor (km/h)", 10, 60, 1},
}};
// Both keys appear again below, acc_time_gap_s for adaptive_speed and queue_gap_m for
// red_light_stop, with the same ranges and different labels.
constexpr std::array<FeatureTunable, 2> kFollowTunables{{
    {"acc_time_gap_s", "Moving follow gap (seconds)", 1, 4, 0.5},
    {"queue_gap_m", "Stopped bumper gap (metres)", 2, 10, 1},
}};
constexpr std::array<FeatureTunable, 3> kAdaptiveTunables{{
    {"acc_time_gap_s", "Follow gap (s)", 1, 4, 0.5},
    {"acc_min_gap_m", "Min gap (m)", 5, 50, 5},
    {"acc_feed_timeout_s", "Feed timeout (s)", 0.5, 10, 0.5},
}};
constexpr std::array<FeatureTunable, 2> kRedLightTunables{{
    {"queue_gap_m", "Stopped queue bumper gap (metres)", 2, 10, 1},
    {"red_brake_distance_m", "Start braking at 30 mph (metres)", 28, 80, 1},
}};
constexpr std::array<FeatureTunable, 2> kHazardTunables{{
    {"hazard_brake_threshold", "At brake pedal >= ", 0.5, 1, 0.05},
    {"hazard_duration_s", "Duration (s)", 1, 30, 1},
}};
constexpr std::array<FeatureTunable, 2> kBlinkerTunables{{
    {"blinker_yaw_degs", "Signal at turn rate >= (deg/s)", 2, 25, 1},
    {"blinker_delay_s", "After turning this long (s)", 0.1, 3, 0.1},
}};

// The row count is part of the type, so a new row needs the number raised in the return type and
// in the table.
const std::array<FeatureTunables, 9>& all_feature_tunables() {
  static const std::array<FeatureTunables, 9> table{{
      {"speed_control", kSpeedControlTunables},
      {"use_cruise_control", kCruiseTunables},
      {"speed_limiter", kLimiterTunables},
      {"curve_speed", kCurveTunables},
      {"npc_follow", kFollowTunables},
      {"adaptive_speed", kAdaptiveTunables},
      {"red_light_stop", kRedLightTunables},
      {"auto_hazards", kHazardTunables},
      {"auto_blinkers", kBlinkerTunables},
  }};
  return table;
}

// Only the unit inside the text is swapped: "Set speed (km/h)" becomes "Set speed (mph)". A label
// without "km/h" comes back unchanged.
std::string tunable_label(const FeatureTunable& tunable, std::string_view display_units) {
  std::string label(tunable.label);
  if (!is_speed_setting(tunable.key) || display_units != "imperial") return label;
  if (const auto at = label.find("km/h"); at != std::string::npos) label.replace(at, 4, "mph");
  return label;
}

}  // namespace

// An unknown feature gives an empty span, which draw_feature_row takes to mean that there are no
// sliders to draw.
std::span<const FeatureTunable> feature_tunables(std::string_view feature) {
  for (const FeatureTunables& row : all_feature_tunables()) {
    if (row.feature == feature) return row.tunables;
  }
  return {};
}

std::string unavailable_note_text(const std::vector<std::string>& names) {
  return fmt::format("Unavailable with current telemetry: {}", fmt::join(names, ", "));
}

bool feature_on(const Json* features, std::string_view feature) {
  // The copy into a string supplies the terminating zero that a string_view does not promise; the
  // temporary lives until the whole call has finished.
  return status_true(util::json_member(features, std::string(feature).c_str()));
}

// Value and both bounds go through the same conversion, so the slider works wholly in display
// units. The fallback to the minimum is only shown and is not written to the buffer.
TunableSlider tunable_slider(const FeatureTunable& tunable, const SettingsBuffer& buffer,
                             std::string_view display_units) {
  const auto found = buffer.numeric_settings.find(std::string(tunable.key));
  const double value = found == buffer.numeric_settings.end() ? tunable.min : found->second;
  TunableSlider slider;
  slider.label = tunable_label(tunable, display_units);
  slider.value = shown_setting_value(tunable.key, value, display_units);
  slider.min = shown_setting_value(tunable.key, tunable.min, display_units);
  slider.max = shown_setting_value(tunable.key, tunable.max, display_units);
  slider.decimals = setting_decimals(tunable.key, tunable.step, display_units);
  return slider;
}

// Called for every change during a drag. It only updates the buffer, so the next frame draws the
// new position; the command waits for tunable_released.
void tunable_moved(SettingsBuffer& buffer, const FeatureTunable& tunable, double shown,
                   std::string_view display_units) {
  const std::string key(tunable.key);
  const auto found = buffer.numeric_settings.find(key);
  // The value before the first move of this edit: a later move back to it is no change.
  if (!buffer.feature_pending.contains(key)) {
    // An empty optional records that the key had no value before the edit. That differs from
    // having no pending entry, which means that no edit is under way.
    buffer.feature_pending[key] =
        found == buffer.numeric_settings.end() ? std::nullopt : std::optional<double>(found->second);
  }
  buffer.numeric_settings[key] =
      stored_setting_value(tunable.key, shown, tunable.step, tunable.min, tunable.max, display_units);
}

// Ends an edit and compares its first and last values. A drag from 80 to 95 and back to 80 sends
// nothing; one that ends at 95 sends that key with 95.
std::optional<GuiCommand> tunable_released(SettingsBuffer& buffer, const FeatureTunable& tunable) {
  const std::string key(tunable.key);
  const auto pending = buffer.feature_pending.find(key);
  // A slider that was pressed and let go without moving has no entry and needs no command.
  if (pending == buffer.feature_pending.end()) return std::nullopt;
  // Copied out first because the erase invalidates the iterator. Erasing before the comparison
  // closes the edit on every path, so the next drag records a fresh starting value.
  const std::optional<double> before = pending->second;
  buffer.feature_pending.erase(pending);
  const auto found = buffer.numeric_settings.find(key);
  // An empty earlier value equals no number, so the first value ever set for a key is always sent.
  if (found == buffer.numeric_settings.end() || before == found->second) return std::nullopt;
  return gui::UpdateSettings{std::make_shared<const Json>(Json{{key, util::json_number(found->second)}}), true};
}

namespace {

// The group makes name and help one item, so the help line starts under the name and not under the
// check box to its left.
void draw_feature_texts(ui::Recorder& recorder, std::string_view feature, std::string_view help) {
  ImGui::BeginGroup();
  ui::strong_text(recorder, fmt::format("feature_name_{}", feature), feature, control_center_theme().text);
  if (!help.empty()) ui::text(recorder, fmt::format("feature_help_{}", feature), help, palette::kGrey);
  ImGui::EndGroup();
}

void draw_feature_tunables(const SectionContext& context, std::string_view feature,
                           std::span<const FeatureTunable> tunables) {
  const std::string& units = context.frame.display_units;
  const std::string block = fmt::format("tunable_{}", feature);
  ImGui::PushID(block.c_str());
  ImGui::Indent();
  for (const FeatureTunable& tunable : tunables) {
    // A fresh copy for this frame. The slider writes into shown.value, which is lost unless
    // tunable_moved stores it.
    TunableSlider shown = tunable_slider(tunable, context.app.settings, units);
    const ui::SliderState state =
        ui::slider(context.recorder, fmt::format("{}_{}", block, tunable.key), shown.label, shown.value, shown.min,
                   shown.max, shown.decimals);
    // The move is handled before the release: when both fall in one frame, the last position must
    // be in the buffer before tunable_released compares it.
    if (state.changed) tunable_moved(context.app.settings, tunable, shown.value, units);
    if (state.deactivated) {
      if (auto command = tunable_released(context.app.settings, tunable)) {
        context.app.send_gui_command(*context.frame.status, std::move(*command));
      }
    }
  }
  ImGui::Unindent();
  ImGui::PopID();
}

// The sliders are drawn whether the feature is on or off, so values can be set before it is
// switched on.
void draw_feature_row(const SectionContext& context, const Json* features, std::string_view feature) {
  bool on = feature_on(features, feature);
  ImGui::BeginGroup();
  // The visible label is empty because draw_feature_texts draws the name beside the box. After a
  // click the variable holds the new state, and that is what is sent.
  if (ui::check_box(context.recorder, fmt::format("feature_{}", feature), "", on)) {
    // The box follows the status again from the next frame on.
    context.app.send_gui_command(*context.frame.status, gui::SetFeature{std::string(feature), on});
  }
  ImGui::SameLine();
  draw_feature_texts(context.recorder, feature, config::feature_help_text(feature));
  ImGui::EndGroup();
  const auto tunables = feature_tunables(feature);
  if (!tunables.empty()) draw_feature_tunables(context, feature, tunables);
  ui::gap(kFeatureRowGap);
}

}  // namespace

void draw_unavailable_note(const SectionContext& context, const std::vector<std::string>& names) {
  ui::text(context.recorder, "unavailable_features", unavailable_note_text(names), palette::kAmber);
}

void draw_feature_filter(const SectionContext& context) {
  ui::text(context.recorder, "features_filter_label", "Filter features:", control_center_theme().text);
  ImGui::SameLine();
  (void)ui::text_field(context.recorder, "features_filter", context.app.features_filter, kFilterFieldWidth,
                       "search name or description...");
  // Tested after the field is drawn, so the Clear button appears in the same frame as the first
  // typed character.
  if (!context.app.features_filter.empty()) {
    ImGui::SameLine();
    if (ui::button(context.recorder, "features_filter_clear", "Clear", true)) context.app.features_filter.clear();
  }
}

// Draws the names in the order given and does not look at the filter; the caller passes the list
// it wants shown.
void draw_feature_group(const SectionContext& context, std::string_view title,
                        const std::vector<std::string_view>& names, const util::Json* features) {
  ui::strong_text(context.recorder, fmt::format("feature_group_{}", title), title, palette::kBrightTeal);
  ui::gap(kGroupTitleGap);
  for (std::string_view feature : names) draw_feature_row(context, features, feature);
}

}  // namespace drovara::app
