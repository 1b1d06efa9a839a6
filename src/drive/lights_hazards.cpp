// Automatic lights, high beam and hazards of the tick.

#include "drive/autopilot_state.hpp"
#include "drive/lights_rules.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void lights_hazards(AutopilotState& state, StepContext& ctx) {
  lights::lights_and_hazards(state, ctx.memory.lights, ctx.features, ctx.frame, ctx.now);
}

}  // namespace drovara::drive::sections
