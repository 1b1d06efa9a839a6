// Engine standby and engine start: both end the step with neutral axes while the engine is off
// and the autopilot is not to drive.

#include "drive/autopilot_state.hpp"
#include "drive/longitudinal_control.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {
namespace {

SectionResult carry_out(AutopilotState& state, StepContext& ctx, const EngineDecision& d) {
  actuate(state, ctx.now, d.actions);
  if (!d.end_step) return SectionResult::go_on();
  return end_with_neutral_axes(state, ctx);
}

}  // namespace

SectionResult engine_standby(AutopilotState& state, StepContext& ctx) {
  return carry_out(state, ctx, engine::standby(ctx.memory.engine, *ctx.in));
}

SectionResult engine_start(AutopilotState& state, StepContext& ctx) {
  return carry_out(state, ctx, engine::start(*ctx.in));
}

}  // namespace drovara::drive::sections
