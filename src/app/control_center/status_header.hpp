#pragma once
// The status header (left half of the top bar), the Drive screen's comfort monitor and its
// status details: read-only texts from the polled status and telemetry. The views are plain
// data so every rule is tested without a window.

#include <optional>
#include <string>
#include <string_view>

#include "app/control_center/frame_update.hpp"
#include "app/control_center/theme.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"

namespace drovara::app {

namespace ui {
class Recorder;
}

inline constexpr const char* kWaitingForBridge = "Waiting for telemetry bridge...";
inline constexpr const char* kComfortMonitorTitle = "Coach / Bus Comfort & Obstacle Monitor";

struct StatusHeaderView {
  std::string speed_text;  // "87 km/h", or "--" without a snapshot or without the controls
  Rgb speed_colour;        // teal with the controls, grey without
  std::string vehicle_line;  // "Limit 90 km/h · Gear 12 · 1400 rpm", or the waiting text
  std::string badge_text;    // "UNKNOWN", "ENGAGED", "READY" or "WAITING"
  Rgb badge_colour;
};

// "UNKNOWN" (amber) comes first: a state the status does not tell is never shown as a
// disengaged one. Then "ENGAGED" (teal), "READY" (near-white), "WAITING" (amber).
StatusHeaderView status_header_view(const std::optional<shm::TelemetrySnapshot>& telemetry, const util::Json& status,
                                    std::string_view display_units, bool controls_available);

// What the Drive screen reads once for its monitor card and hands on.
struct MonitorInputs {
  const util::Json* static_obstacle = nullptr;  // "gps_static_obstacle", none when missing
  std::string gps_drive_state = "IDLE";
  bool red_braking = false;
  bool limiter_braking = false;
};
MonitorInputs monitor_inputs(const util::Json& status);
// The monitor's card is an alert while braking for red or at an obstacle stop (exact text).
bool monitor_alert(const MonitorInputs& inputs);

struct StatusDetailsView {
  std::string profile_line;
  std::string feature_line;
  std::string speed_control_line;  // empty: not shown
  Rgb speed_control_colour;        // amber while braking or stopped at an obstacle, else teal
  std::string block;               // the five lines joined by line feeds
};
StatusDetailsView status_details_view(const util::Json& status, std::string_view display_units,
                                      const MonitorInputs& inputs);

// "3D View" (selected) over the projection, "2D View" over the lane preview.
std::string_view view_toggle_label(bool projection_3d);

// The drawers: the header's row (then the top bar's buttons) and the monitor card's content.
void draw_status_header(ControlCenterApp& app, const FrameData& frame, ui::Recorder& recorder);
void draw_comfort_monitor(ControlCenterApp& app, const FrameData& frame, const MonitorInputs& inputs,
                          ui::Recorder& recorder);

}  // namespace drovara::app
