// The disengage that hands a moving truck back to the driver: zero the controls, have the game's
// cruise control switched off again by the release clean-up, and secure the parking brake once
// the truck stands.

#include <algorithm>

#include "drive/autopilot_state.hpp"

namespace drovara::drive {

void AutopilotState::disengage_handover(const shm::TelemetrySnapshot& frame, double t,
                                        std::atomic<bool>& engaged_flag) {
  last_frame = frame;
  tick_time = t;
  double recent_throttle = 0;
  for (double v : throttle_history) recent_throttle = std::max(recent_throttle, v);
  const bool secure_wanted = engaged && features.gps_drive && !frame.paused && frame.input_attached &&
                             frame.input_throttle <= recent_throttle + 0.15;
  last_steering_cmd = 0.0;
  last_throttle_cmd = 0.0;
  last_brake_cmd = 0.0;
  (void)link->set_controls(0.0, 0.0, 0.0, 0.0);
  if ((features.gps_drive || speed_source == "cruise") && frame.cruise_control_ms > 0.5) {
    config::interventions::record_applied(journal, "cruise", config::ControlValue{false}, config::ControlValue{true});
  }
  disengage(engaged_flag, false, t);
  if (secure_wanted) {
    parking_secure = ParkingBrakeSecuring{frame.session_id, t + 15.0, ParkingSecurePhase::waiting};
    if (control_step) control_step->secure_parking_brake_after_drive(*this, frame, t);
  }
}

}  // namespace drovara::drive
