// Turn indicators from the yaw rate. Not built yet.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void yaw_blinkers(AutopilotState&, StepContext&) {}

}  // namespace drovara::drive::sections
