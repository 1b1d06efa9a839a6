#pragma once
// The Features screen: the unavailable note, the filter row, and per group one row per switch
// with its inline sliders. A slider edits the shared draft of the numeric settings and sends its
// one key when the user lets go of it, and only when it changed; the keys being edited are the
// screen's own and leave the Settings screen's unsaved-edits flag alone.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_center/gui_command.hpp"
#include "app/control_center/settings_snapshot.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

struct FeatureTunable {
  std::string_view key;
  std::string_view label;
  double min;  // in the setting's own unit (km/h for "_kmh" keys)
  double max;
  double step;  // in the shown unit
};
// The inline sliders of a feature, in display order; empty for one without.
std::span<const FeatureTunable> feature_tunables(std::string_view feature);

// "Unavailable with current telemetry: gps_drive, lane_monitor".
std::string unavailable_note_text(const std::vector<std::string>& names);

// The value of the feature in the status's "features" object; off unless it is a boolean true.
bool feature_on(const util::Json* features, std::string_view feature);

// What a slider shows: the draft value (the minimum when the draft lacks the key) and the range,
// in mph for a speed in imperial units, and the label with its unit.
struct TunableSlider {
  std::string label;
  double value = 0;
  double min = 0;
  double max = 0;
  int decimals = 0;
};
TunableSlider tunable_slider(const FeatureTunable& tunable, const SettingsBuffer& buffer,
                             std::string_view display_units);

// The user moved the slider to `shown`: snapped, converted and clamped into the draft, and the key
// marked as this screen's pending edit (with the value it had before).
void tunable_moved(SettingsBuffer& buffer, const FeatureTunable& tunable, double shown,
                   std::string_view display_units);
// The slider was let go: the update of its one key when it was changed since it was taken up
// and is in the draft; nothing otherwise. The key is no longer pending either way.
std::optional<GuiCommand> tunable_released(SettingsBuffer& buffer, const FeatureTunable& tunable);

}  // namespace drovara::app
