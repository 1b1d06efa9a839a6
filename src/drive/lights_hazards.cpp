// Automatic lights, high beam and hazards of the tick.

#include "drive/autopilot_state.hpp"
#include "drive/lights_rules.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void lights_hazards(AutopilotState& state, StepContext& ctx) {
  lights::lights_and_hazards(state, ctx.memory.lights, ctx.in->features, ctx.in->frame, ctx.in->now);
}

}  // namespace drovara::drive::sections
