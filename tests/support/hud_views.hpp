#pragma once
// Status views the HUD renderer tests and benchmark draw: the program self-test's synthetic view
// and a plain ready view to vary. Header-only: only the HUD's own test and benchmark use it.

#include <string>

#include "overlay/status_view.hpp"

namespace drovara::test {

inline overlay::StatusChip hud_chip(const std::string& id, const std::string& label, bool enabled, bool active) {
  return {id, label, enabled, active, overlay::OverlayChipKind::button_tap};
}

// Ready, one message line, no interventions, no chips, the route hidden.
inline overlay::StatusView plain_hud_view() {
  overlay::StatusView v;
  v.speed_text = "57 km/h";
  v.badge = "READY";
  v.profile_line = "Truck \xC2\xB7 Follow game road limit";
  v.message = "Ready";
  v.feature_line = "Hard limiter OFF \xC2\xB7 independent";
  v.controls_available = true;
  return v;
}

// The program self-test's synthetic view, drawn at the default 4 columns.
inline overlay::StatusView selftest_hud_view() {
  overlay::StatusView v;
  v.speed_text = "80 km/h";
  v.badge = "ENGAGED";
  v.profile_line = "Truck \xC2\xB7 Follow game road limit";
  v.message = "Selftest synthetic telemetry";
  v.feature_line = "Hard limiter ON \xC2\xB7 90 km/h";
  v.interventions_line = "Autopilot controls: none \xC2\xB7 Cleanup: idle";
  v.preview_points = {{0, -5}, {0, -25}, {3, -45}};
  v.preview_exits = {{3, -45}};
  v.contact_triangle = std::vector<overlay::Point3>{{-1, 0.5, -20}, {1, 0.5, -20}, {0, 1.5, -20}};
  v.chips = {{"autopilot", "Release", true, true, overlay::OverlayChipKind::autopilot}};
  v.controls_available = true;
  v.engaged = true;
  v.show_route = true;
  v.perspective_3d = true;
  v.click_through = true;
  return v;
}

}  // namespace drovara::test
