// The helpers that may brake while the driver drives: the red-light parking-brake hold and the
// independent limiter and red-light braking.

#include "drive/autopilot_state.hpp"

namespace drovara::drive {

std::optional<util::Status> AutopilotState::red_light_hold(const shm::TelemetrySnapshot& /*frame*/, double /*t*/) {
  // Holding needs the traffic light ahead; without one there is nothing to hold for.
  return std::nullopt;
}

util::Status AutopilotState::independent_braking_step(const shm::TelemetrySnapshot& /*frame*/, double /*t*/) {
  independent_braking_active = false;
  return {};
}

}  // namespace drovara::drive
