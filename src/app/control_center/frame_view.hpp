#pragma once
// The view model of the control center's frame: what the window shows for one polled status and
// telemetry frame, as texts, colours, enabled flags and the command a click queues. Pure, so the
// screens' rules are tested without a window.

#include <optional>
#include <string>
#include <vector>

#include "app/control_center/gui_command.hpp"
#include "app/control_center/theme.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

struct FrameView {
  std::string state_text;  // "ENGAGED", "NOT ENGAGED" or "UNKNOWN"
  Rgb state_colour;
  std::string engage_label;  // "Disengage" unless the status says plainly "not engaged"
  bool engage_enabled = false;
  GuiCommand engage_command = gui::ToggleEngage{};
  std::string message;    // the assistance message
  std::string speed_text;  // the truck's speed in the display units, "--" without telemetry
  bool controls_available = false;
  std::string display_units;  // the status's "display_units" text, else "metric"
};

// The status's "settings" → "display_units" text, else "metric".
std::string status_display_units(const util::Json& status);

FrameView frame_view(const std::optional<shm::TelemetrySnapshot>& telemetry, const util::Json& status);

}  // namespace drovara::app
