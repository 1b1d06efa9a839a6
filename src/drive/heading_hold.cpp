// Holding the captured heading. Not built yet: no heading-hold steering.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void heading_hold(AutopilotState&, StepContext&) {}

}  // namespace drovara::drive::sections
