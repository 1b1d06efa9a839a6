// The disengage that hands a moving truck back to the driver: zero the controls, have the game's
// cruise control switched off again by the release clean-up, and secure the parking brake once
// the truck stands.

#include <algorithm>

#include "drive/autopilot_state.hpp"

namespace drovara::drive {

void AutopilotState::disengage_handover(const shm::TelemetrySnapshot& frame, double t,
                                        std::atomic<bool>& engaged_flag) {
  tick_state.last_frame = frame;
  tick_state.tick_time = t;
  double recent_throttle = 0;
  for (double v : step.outputs.throttle_history) recent_throttle = std::max(recent_throttle, v);
  const bool secure_wanted = engagement.engaged && features.gps_drive && !frame.paused && frame.input_attached &&
                             frame.input_throttle <= recent_throttle + 0.15;
  step.outputs.last_steering_cmd = 0.0;
  step.outputs.last_throttle_cmd = 0.0;
  step.outputs.last_brake_cmd = 0.0;
  (void)link->set_controls(0.0, 0.0, 0.0, 0.0);
  if ((features.gps_drive || decisions.speed_source == "cruise") && frame.cruise_control_ms > 0.5) {
    config::interventions::record_applied(game_input.journal, "cruise", config::ControlValue{false}, config::ControlValue{true});
  }
  disengage(engaged_flag, false, t);
  if (secure_wanted) {
    engagement.parking_secure = ParkingBrakeSecuring{frame.session_id, t + 15.0, ParkingSecurePhase::waiting};
    if (neighbours.control_step) neighbours.control_step->secure_parking_brake_after_drive(*this, frame, t);
  }
}

}  // namespace drovara::drive
