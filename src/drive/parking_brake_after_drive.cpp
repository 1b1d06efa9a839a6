// The parking brake after the driver took the truck back from a GPS drive: once the truck stands
// and the driver is not driving, "parkingbrake" is pressed once and the game's confirmation
// awaited for a second. The request lapses after its window, on a new engagement, another
// session, detached input or a missing channel.

#include <cmath>

#include "drive/autopilot_state.hpp"
#include "drive/longitudinal_control.hpp"
#include "drive/section_actions.hpp"

namespace drovara::drive::longitudinal {
namespace {

constexpr double kConfirmWindowS = 1.0;
constexpr double kDrivingThrottle = 0.12;
constexpr float kStandingSpeed = 0.05f;  // compared in the telemetry's single precision

}  // namespace

void end_gps_drive_on_parking_brake(AutopilotState& s, const shm::TelemetrySnapshot& f, double now) {
  ParkingBrakeSecuring& r = s.engagement.parking_secure;
  if (r.phase == ParkingSecurePhase::none) return;
  const auto lapse = [&r] { r = ParkingBrakeSecuring{}; };
  if (now >= r.deadline || s.engagement.engaged || !f.input_attached) return lapse();
  if (f.session_id != r.session_id || !shm::telemetry_field_available(f, "speed_ms") ||
      !shm::telemetry_field_available(f, "parking_brake")) {
    return lapse();
  }
  if (shm::truck_flag(f, "parking_brake")) {
    if (r.phase == ParkingSecurePhase::pressed) autopilot::announce(s, "GPS DRIVE ended - parking brake confirmed");
    return lapse();
  }
  if (r.phase == ParkingSecurePhase::pressed || f.paused) return;
  // Armed: the driver driving off ends it for good; otherwise wait for the truck to stand.
  if (!shm::telemetry_field_available(f, "input_throttle") || f.input_throttle > kDrivingThrottle) return lapse();
  const RedLightHoldMemory& red = s.step.red_light_hold;
  if (std::fabs(f.speed_ms) > kStandingSpeed || s.g29_pass_through || autopilot::red_hold_holding(red.state) ||
      red.stop_pending || !s.tick_state.buttons_supported) {
    return;
  }
  if (autopilot::press_now(s, now, "parkingbrake", 0.15, 2.0)) {
    r.phase = ParkingSecurePhase::pressed;
    r.deadline = now + kConfirmWindowS;
  }
}

}  // namespace drovara::drive::longitudinal
