// The speed-sign cap and the follow, red-light and stop sources. Not built yet: the cap stays as the
// speed target set it.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void sign_sources(AutopilotState&, StepContext&) {}

void follow_stop_sources(AutopilotState&, StepContext&) {}

}  // namespace drovara::drive::sections
