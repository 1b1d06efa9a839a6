// Holding the truck and the cruise control, with the limiter braking. Not built yet: the step leaves
// the pedals at rest.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void holding_cruise(AutopilotState&, StepContext&) {}

void strong_braking_log(AutopilotState&, const StepContext&) {}

}  // namespace drovara::drive::sections
