// The parking brake: applying it at a standstill and releasing it to move off happen inside the
// longitudinal control at their points of the speed law (holding_cruise); this file keeps the
// securing after a disengage hand-over, which the tick runs outside the engaged step.

#include "drive/autopilot_state.hpp"
#include "drive/longitudinal_control.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::autopilot {

void secure_parking_brake_after_drive(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now) {
  longitudinal::end_gps_drive_on_parking_brake(state, frame, now);
}

}  // namespace drovara::drive::autopilot
