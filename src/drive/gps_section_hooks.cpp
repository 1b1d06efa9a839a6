// Stand-ins for the parts of the GPS drive section that the trip and comfort sections own, until
// they land: each leaves the tick as it is.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void service_stop_approaches(AutopilotState&, StepContext&) {}
void abandon_blocked_detour(AutopilotState&, StepContext&) {}

}  // namespace drovara::drive::sections
