// Holding the captured heading while GPS drive is off. The GPS drive's fallback calls the same
// heading_hold_steer.

#include "drive/heading_hold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "drive/autopilot_state.hpp"
#include "drive/section_actions.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive {
namespace autopilot {

double heading_hold_steer(AutopilotState& state, float heading, float avel_y) {
  const double h = static_cast<double>(heading);
  if (!state.captured_heading) {
    if (!std::isfinite(h)) return 0.0;  // wait for a heading worth holding
    state.captured_heading = h;
    announce(state, fmt::format("heading hold @ {:.0f} deg", 360.0 * h));
  }
  const double d = *state.captured_heading - h;
  const double r = d - std::round(d);  // wrapped into [-0.5, 0.5] turns
  if (std::abs(r) > kHeadingHoldReleaseTurns) {
    state.features.heading_hold = false;
    state.captured_heading.reset();
    announce(state, "heading hold RELEASED (road curves) - steer manually");
    return 0.0;
  }
  const double s = 7.0 * r - 1.6 * static_cast<double>(avel_y);
  if (!std::isfinite(s)) return 0.0;  // a broken frame leaves the wheel centred
  return std::clamp(s, -kHeadingHoldSteerLimit, kHeadingHoldSteerLimit);
}

}  // namespace autopilot

namespace sections {

void heading_hold(AutopilotState& state, StepContext& ctx) {
  // The availability gate has already required heading and yaw rate for the feature.
  if (ctx.features.gps_drive || !ctx.features.heading_hold) return;
  ctx.heading_hold_steer = autopilot::heading_hold_steer(state, ctx.frame.heading, ctx.frame.avel_y);
}

}  // namespace sections
}  // namespace drovara::drive
