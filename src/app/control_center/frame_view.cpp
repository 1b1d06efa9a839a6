/*
 * Turns a polled status and optional telemetry into the texts, colours and flags the window shows,
 * changing neither input. frame_view takes the engaged state and the controls check from the
 * overlay's helpers, and reads the display units and assistance message through nested_text, so a
 * malformed status yields fallbacks.
 */
#include "app/control_center/frame_view.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "overlay/status_view.hpp"

namespace drovara::app {

namespace {

// The text at status → outer → key, or `fallback` when any step is missing or of another type.
std::string nested_text(const util::Json& status, const char* outer, const char* key, const char* fallback) {
  if (!status.is_object()) return fallback;
  const auto object = status.find(outer);
  if (object == status.end() || !object->is_object()) return fallback;
  const auto value = object->find(key);
  return value != object->end() && value->is_string() ? value->get<std::string>() : fallback;
}

}  // namespace

std::string status_display_units(const util::Json& status) {
  return nested_text(status, "settings", "display_units", "metric");
}

FrameView frame_view(const std::optional<shm::TelemetrySnapshot>& telemetry, const util::Json& status) {
  const Theme& theme = control_center_theme();
  FrameView view;
  view.controls_available = overlay::check_controls_available(telemetry, status);
  view.display_units = status_display_units(status);
  switch (overlay::engaged_state(status)) {
    case overlay::EngagedState::Engaged:
      view.state_text = "ENGAGED";
      view.state_colour = theme.teal;
      break;
    case overlay::EngagedState::NotEngaged:
      view.state_text = "NOT ENGAGED";
      view.state_colour = theme.grey;
      break;
    case overlay::EngagedState::Unknown:
      view.state_text = "UNKNOWN";
      view.state_colour = theme.amber;
      break;
  }
  // Unknown does not count as disengaged: it shows "Disengage" with the button enabled, even when
  // no controls are available.
  const bool plainly_disengaged = overlay::engaged_state(status) == overlay::EngagedState::NotEngaged;
  view.engage_label = plainly_disengaged ? "Engage" : "Disengage";
  // A disengage is always offered; an engage needs the controls.
  view.engage_enabled = !plainly_disengaged || view.controls_available;
  view.message = nested_text(status, "assistance", "message", "");
  if (telemetry) {
    // Metres per second to km/h: 25 m/s gives 90 km/h, which is then converted to the display
    // units.
    const double kmh = static_cast<double>(telemetry->speed_ms) * 3.6;
    const auto shown = config::kmh_to_display(kmh, view.display_units);
    const auto label = config::speed_unit_label(view.display_units);
    // When the units yield no conversion or no label, the km/h figure or the "km/h" text stands in
    // for it.
    view.speed_text = fmt::format("{:.0f} {}", shown ? *shown : kmh, label ? *label : "km/h");
  } else {
    view.speed_text = "--";
  }
  return view;
}

}  // namespace drovara::app
