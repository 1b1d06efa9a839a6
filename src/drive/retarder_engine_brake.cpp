// The retarder and the engine brake. Not built yet.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void engine_brake(AutopilotState&, StepContext&) {}

void retarder(AutopilotState&, StepContext&) {}

}  // namespace drovara::drive::sections
