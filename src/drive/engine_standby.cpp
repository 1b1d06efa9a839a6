// Engine standby and engine start: both end the step with neutral axes while the engine is off
// and the autopilot is not to drive.

#include "drive/autopilot_state.hpp"
#include "drive/longitudinal_control.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

SectionResult engine_standby(AutopilotState& state, StepContext& ctx) {
  if (!engine::standby(state, ctx.memory.engine, ctx.in->features, ctx.in->frame)) return SectionResult::go_on();
  return end_with_neutral_axes(state, ctx);
}

SectionResult engine_start(AutopilotState& state, StepContext& ctx) {
  if (!engine::start(state, ctx.in->features, ctx.in->frame, ctx.in->now)) return SectionResult::go_on();
  return end_with_neutral_axes(state, ctx);
}

}  // namespace drovara::drive::sections
