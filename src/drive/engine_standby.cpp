// Engine standby and engine start; both may end the step. Not built yet: the step goes on.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

SectionResult engine_standby(AutopilotState&, StepContext&) { return SectionResult::go_on(); }

SectionResult engine_start(AutopilotState&, StepContext&) { return SectionResult::go_on(); }

}  // namespace drovara::drive::sections
