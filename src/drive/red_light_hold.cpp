// The red-light parking-brake hold: while the truck stands at a red light the autopilot sets the
// parking brake for the driver and releases it on green; a truck arriving at a new red light is
// held with the service brake until the parking brake is set.
//
// States of red_hold_state:
//   0 idle
//   1 standing at a red light, waiting to set the parking brake
//   2 "parkingbrake" pressed to set it, waiting for the frame to show it set
//   3 parking brake set by the hold
//   4 "parkingbrake" pressed to release it
//   5 setting given up (not wanted any more, or green first): release it if it shows up set
//   6 done for this light (the driver set or released the brake, or the hold ended)
// States 2, 3 and 4 are the holding states.

#include <cmath>

#include "drive/autopilot_state.hpp"

namespace drovara::drive {
namespace {

constexpr float kStandingMs = 0.1f;         // at most this fast counts as standing (as the game's single precision)
constexpr double kNearLightM = 9.0;         // a hold starts within this distance of the light
constexpr double kStandBeforeSetS = 0.7;    // standing this long before the brake is set
constexpr double kSetHoldS = 0.5;           // press length to set the brake
constexpr double kReleaseHoldS = 0.35;      // press length to release it
constexpr double kSetConfirmWaitS = 0.35;   // a set press is given this long to show
constexpr double kGiveUpSettleS = 2.0;      // a given-up set may still show up this long
constexpr double kStopBrake = 0.4;          // service brake while holding the truck

bool holding_state(std::uint8_t state) { return state >= 2 && state <= 4; }

bool red_and_near(const LightAhead& light, float v) {
  return light.state == "red" && light.distance_m >= 0 && light.distance_m <= kNearLightM && v <= kStandingMs;
}

}  // namespace

std::optional<std::string> AutopilotState::remembered_light_state(const shm::TelemetrySnapshot& frame,
                                                                  const std::optional<LightAhead>& light,
                                                                  std::string_view id) {
  if (light && light->id == id) return light->state;
  // Another light (or none) ahead: the remembered one is looked up in game memory.
  if (traffic) return traffic->light_state_by_id(frame, id);
  return std::nullopt;
}

bool AutopilotState::red_light_hold_step(const shm::TelemetrySnapshot& frame, double t, bool buttons_at_tick_start) {
  const bool wanted = features.red_light_stop && features.signal_handbrake;
  const bool holding = holding_state(red_hold_state);
  const bool pb = shm::truck_flag(frame, "parking_brake");
  const auto decision = [&] { return holding_state(red_hold_state) ? (!pb || red_release_pressed) : red_stop_pending; };

  const bool step_runs = (wanted || holding || red_stop_pending || red_at_light) && buttons_supported &&
                         shm::telemetry_field_available(frame, "parking_brake");
  if (!step_runs) return decision();

  std::optional<LightAhead> light;
  if (wanted && traffic) {
    light = traffic->light_ahead(frame);
    if (light && light->id.empty()) light.reset();
  }
  const bool active = wanted && (holding || !red_rearm_required);
  const float v = std::fabs(frame.speed_ms);
  const std::int32_t gear = frame.gear_displayed;

  const config::SessionScope scope = autopilot::session_scope_of(frame);
  if (!red_hold_scope || *red_hold_scope != scope) {
    red_hold_state = 0;
    red_hold_light_id.reset();
    red_hold_scope = scope;
  }
  const bool frame_unchanged = red_hold_prev_frame == frame.frame;
  red_hold_prev_frame = frame.frame;

  autopilot::ParkingBrakeTap tap{buttons_at_tick_start, holding};
  const auto remembered = [&]() -> std::optional<std::string> {
    if (!red_hold_light_id) return std::nullopt;
    return remembered_light_state(frame, light, *red_hold_light_id);
  };
  const auto release_check = [&] {
    if (frame_unchanged) return;
    if (active && remembered() != "green") return;
    if (autopilot::tap_parking_brake(*this, tap, t, kReleaseHoldS)) {
      red_hold_state = 4;
      red_hold_since = t;
    }
  };

  switch (red_hold_state) {
    case 0:
    case 6: {
      const bool starts = light && active && gear >= 0 && red_and_near(*light, v);
      if (starts && pb) {
        red_hold_state = 6;
        red_hold_light_id = light->id;
      } else if (starts && red_hold_state == 6 && red_hold_light_id == light->id) {
        // Done for this light: the driver's choice stands until another light.
      } else if (starts) {
        red_hold_state = 1;
        red_hold_light_id = light->id;
        red_hold_since = t;
      } else {
        red_hold_state = 0;
        red_hold_light_id.reset();
      }
      break;
    }
    case 1: {
      const auto state = remembered();
      if (!active || state == "green" || gear < 0) {
        red_hold_state = 0;
        red_hold_light_id.reset();
      } else if (pb) {
        red_hold_state = 6;
      } else if (v > kStandingMs) {
        red_hold_since = t;
      } else if (state == "red" && t - red_hold_since >= kStandBeforeSetS &&
                 autopilot::tap_parking_brake(*this, tap, t, kSetHoldS)) {
        red_hold_state = 2;
        red_hold_since = t;
      }
      break;
    }
    case 2:
      if (pb) {
        red_hold_state = 3;
        release_check();
      } else if (!frame_unchanged && t - red_hold_since >= kSetConfirmWaitS &&
                 (!active || remembered() == "green")) {
        red_hold_state = 5;
      }
      break;
    case 3:
    case 4:
      if (pb) {
        release_check();
      } else {
        red_hold_state = 6;
      }
      break;
    case 5:
      if (pb) {
        red_hold_state = 3;
        release_check();
      } else if (t - red_hold_since >= kGiveUpSettleS) {
        red_hold_state = 6;
      }
      break;
    default:
      red_hold_state = 0;
      red_hold_light_id.reset();
      break;
  }

  if (holding_state(red_hold_state)) {
    red_stop_pending = false;
    red_at_light = true;
    red_released_light_id.reset();
    if (holding && tap.pressed_during_hold) red_release_pressed = true;
    if (!holding) red_release_pressed = false;
  } else if (!red_release_pressed) {
    if (holding) {
      red_stop_pending = false;
      red_at_light = !pb;
      if (light) red_released_light_id = light->id;
    } else if (pb || !active || gear < 0) {
      red_stop_pending = false;
      red_at_light = false;
    } else if (!light) {
      if (!red_stop_pending) {
        red_at_light = false;
        red_released_light_id.reset();
      }
    } else if (red_stop_pending) {
      if (light->state == "green") red_stop_pending = false;
    } else if (red_and_near(*light, v)) {
      // The light at which a hold just ended does not hold the truck again until it has changed.
      red_stop_pending = red_released_light_id != light->id;
      red_at_light = true;
    } else {
      red_stop_pending = false;
      red_at_light = false;
      red_released_light_id.reset();
    }
  }
  return decision();
}

util::Status AutopilotState::red_light_stop(const shm::TelemetrySnapshot& frame, double t) {
  gps.steer_decay = 0;
  speed_target_ms = 0.0;
  target_reason = "red_light_stop";
  speed_source = "hold";
  red_braking = true;
  traffic_source = "red_light_stop";
  if (!engaged) independent_braking_active = true;
  if (frame.cruise_control_ms > 0.5f) (void)press_timed(t, "cruiectrl", 0.15, 1.2);
  last_throttle_cmd = 0.0;
  last_brake_cmd = kStopBrake;
  if (auto sent = link->set_controls(std::nullopt, 0.0, kStopBrake, std::nullopt); !sent) {
    return util::fail(shm::display_error(sent.error()));
  }
  autopilot::record_throttle_command(*this, 0.0);
  autopilot::record_brake_command(*this, kStopBrake);
  last_output_speed_ms = frame.speed_ms;
  last_output_at = t;
  return {};
}

}  // namespace drovara::drive
