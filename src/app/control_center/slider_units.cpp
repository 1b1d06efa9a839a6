/*
 * Converts a setting between its stored unit and the one its slider shows, with snapping and
 * clamping on the way back.
 */
#include "app/control_center/slider_units.hpp"

#include <algorithm>
#include <cmath>

#include "config/settings.hpp"

namespace drovara::app {

bool is_speed_setting(std::string_view key) { return key.ends_with("_kmh"); }

double shown_setting_value(std::string_view key, double value, std::string_view display_units) {
  if (!is_speed_setting(key) || display_units != "imperial") return value;
  const auto shown = config::kmh_to_display(value, display_units);
  return shown ? *shown : value;
}

double stored_setting_value(std::string_view key, double shown, double step, double min, double max,
                            std::string_view display_units) {
  double value = shown;
  // Snapping precedes the conversion so that steps are whole in the unit the user sees: 54.6 mph
  // at step 1 becomes 55, stored as about 88.5 km/h.
  if (step > 0 && std::isfinite(value)) value = std::round(value / step) * step;
  if (is_speed_setting(key)) {
    const auto kmh = config::display_to_kmh(value, display_units);
    if (kmh) value = *kmh;
  }
  // NaN is not ordered: it is taken as the minimum rather than stored.
  if (!(value >= min)) return min;
  return std::min(value, max);
}

int setting_decimals(std::string_view key, double step, std::string_view display_units) {
  // Step 0.05 gives two decimals, 0.1 and 0.5 give one.
  if (step < 0.1) return 2;
  if (step < 1) return 1;
  return is_speed_setting(key) && display_units == "imperial" ? 1 : 0;
}

}  // namespace drovara::app
