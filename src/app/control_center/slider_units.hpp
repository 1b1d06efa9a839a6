#pragma once
// The unit rule of the settings sliders: keys ending in "_kmh" are kept in km/h and shown in mph
// when the display units are exactly "imperial"; a moved slider snaps to its step in the shown
// unit and is clamped to the setting's range in its own unit.

#include <string_view>

namespace drovara::app {

bool is_speed_setting(std::string_view key);
// A value of `key` as its slider shows it (a value that is not finite is left as it is).
double shown_setting_value(std::string_view key, double value, std::string_view display_units);
// The stored value for a slider moved to `shown`: the nearest multiple of `step`, back in the
// key's unit, clamped to [min, max] of that unit.
double stored_setting_value(std::string_view key, double shown, double step, double min, double max,
                            std::string_view display_units);
// Decimals that show a value of this step (speeds in mph keep one).
int setting_decimals(std::string_view key, double step, std::string_view display_units);

}  // namespace drovara::app
