// Automatic lights, high beam and hazards of the tick.

#include "drive/autopilot_state.hpp"
#include "drive/lights_rules.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void lights_hazards(AutopilotState& state, StepContext& ctx) {
  const LightsInputs lights{state.lights_paused_until, state.hazards_by_autopilot};
  actuate(state, ctx.now, lights::lights_and_hazards(ctx.memory.lights, *ctx.in, lights, state.settings));
}

}  // namespace drovara::drive::sections
