/*
 * Fills one StatusView by hand with constants instead of running build_status_view, so no
 * telemetry, JSON status or preferences are involved.
 */
#include "overlay/selftest_view.hpp"

namespace drovara::overlay {

StatusView selftest_status_view() {
  StatusView view;
  view.speed_text = "80 km/h";
  view.badge = "ENGAGED";
  // The middle dot is spelled as its two UTF-8 bytes; the space after it also ends the hex escape,
  // which would otherwise take in a following hex digit.
  view.profile_line = "Truck \xC2\xB7 Follow game road limit";
  view.message = "Selftest synthetic telemetry";
  view.feature_line = "Hard limiter ON \xC2\xB7 90 km/h";
  view.interventions_line = "Autopilot controls: none \xC2\xB7 Cleanup: idle";
  view.preview_points = {{0, -5}, {0, -25}, {3, -45}};
  view.preview_exits = {{3, -45}};
  view.contact_triangle = std::vector<Point3>{{-1, 0.5, -20}, {1, 0.5, -20}, {0, 1.5, -20}};
  view.chips = {StatusChip{"autopilot", "Release", true, true, OverlayChipKind::autopilot}};
  // The telemetry numbers stay zero: the truck at the origin, heading north.
  view.controls_available = true;
  view.engaged = true;
  view.show_route = true;
  view.perspective_3d = true;
  view.locked = false;
  view.click_through = true;
  return view;
}

}  // namespace drovara::overlay
