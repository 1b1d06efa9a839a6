// The parking brake while driving and the securing after a disengage hand-over. Not built yet.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

void parking_brake(AutopilotState&, StepContext&) {}

void secure_parking_brake_after_drive(AutopilotState&, const shm::TelemetrySnapshot&, double) {}

}  // namespace drovara::drive::sections
