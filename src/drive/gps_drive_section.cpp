// GPS drive within the step: route follower, obstacle verdicts, speed caps, steering output and
// fallbacks. Not built yet: no GPS steering, the cap untouched.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

SectionResult gps_drive(AutopilotState&, StepContext&) { return SectionResult::go_on(); }

}  // namespace drovara::drive::sections
