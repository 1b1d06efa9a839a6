#pragma once
// Status views the HUD renderer tests and benchmark draw: the program self-test's synthetic view
// and a plain ready view to vary. Header-only: only the HUD's own test and benchmark use it.

#include <string>

#include "overlay/selftest_view.hpp"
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
inline overlay::StatusView selftest_hud_view() { return overlay::selftest_status_view(); }

}  // namespace drovara::test
