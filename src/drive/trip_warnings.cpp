// Fuel and rest warnings, the service-stop update and the pull-in target. Not built yet.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void trip_warnings(AutopilotState&, StepContext&) {}

}  // namespace drovara::drive::sections
