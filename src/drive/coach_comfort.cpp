// The coach comfort guard. Not built yet.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void coach_comfort(AutopilotState&, StepContext&) {}

}  // namespace drovara::drive::sections
