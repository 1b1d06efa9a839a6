// Holding the captured heading while GPS drive is off. The GPS drive's fallback runs the same
// hold through heading_hold_steer.

#include "drive/heading_hold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "drive/autopilot_state.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive {
namespace sections {

HeadingHoldOutput heading_hold(const HeadingHoldInputs& in, HeadingHoldMemory& memory) {
  HeadingHoldOutput out;
  if (!in.wanted) return out;
  out.steer = 0.0;
  const double h = static_cast<double>(in.heading);
  if (!memory.captured_heading) {
    if (!std::isfinite(h)) return out;  // wait for a heading worth holding
    memory.captured_heading = h;
    out.actions.announce(fmt::format("heading hold @ {:.0f} deg", 360.0 * h));
  }
  const double d = *memory.captured_heading - h;
  const double r = d - std::round(d);  // wrapped into [-0.5, 0.5] turns
  if (std::abs(r) > kHeadingHoldReleaseTurns) {
    memory.captured_heading.reset();
    out.released = true;
    out.actions.announce("heading hold RELEASED (road curves) - steer manually");
    return out;
  }
  const double s = 7.0 * r - 1.6 * static_cast<double>(in.avel_y);
  if (!std::isfinite(s)) return out;  // a broken frame leaves the wheel centred
  out.steer = std::clamp(s, -kHeadingHoldSteerLimit, kHeadingHoldSteerLimit);
  return out;
}

}  // namespace sections

namespace autopilot {
namespace {

// The hold's lines, and the feature off on a release.
void apply_heading_hold(const sections::HeadingHoldOutput& out, AutopilotState& state, double now) {
  actuate(state, now, out.actions);
  if (out.released) state.features.heading_hold = false;
}

}  // namespace

sections::HeadingHoldInputs heading_hold_inputs(const StepContext& ctx) {
  return {!ctx.features.gps_drive && ctx.features.heading_hold, ctx.frame.heading, ctx.frame.avel_y};
}

void apply(const sections::HeadingHoldOutput& out, AutopilotState& state, StepContext& ctx) {
  apply_heading_hold(out, state, ctx.now);
  ctx.heading_hold_steer = out.steer;
}

double heading_hold_steer(AutopilotState& state, float heading, float avel_y) {
  const auto out = sections::heading_hold({true, heading, avel_y}, state.step.heading_hold);
  apply_heading_hold(out, state, state.tick_state.tick_time);
  return out.steer.value_or(0.0);
}

}  // namespace autopilot
}  // namespace drovara::drive
