// Automatic lights, high beam and hazards. Not built yet.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void lights_hazards(AutopilotState&, StepContext&) {}

}  // namespace drovara::drive::sections
