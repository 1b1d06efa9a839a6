// Braking while the driver drives: the hard speed limiter, a red traffic light ahead and a
// vehicle ahead. The step takes the game's controls only while it brakes and gives them back
// when braking ends.

#include <algorithm>
#include <cmath>

#include "drive/autopilot_state.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_start.hpp"

namespace drovara::drive {
namespace {

constexpr double kCoachStepS = 0.05;
constexpr double kCoachLoadEase = 0.0425;

// The driver's own parking brake holds the truck at the light: no service brake on top.
bool driver_parking_brake_holds(const AutopilotState& s, const shm::TelemetrySnapshot& frame) {
  return s.red_hold_state >= 2 && s.red_hold_state <= 4 && std::fabs(frame.speed_ms) <= 0.1f &&
         shm::truck_flag(frame, "parking_brake") && !s.red_release_pressed;
}

}  // namespace

util::Status AutopilotState::independent_braking_step(const shm::TelemetrySnapshot& frame, double now) {
  const double v = frame.speed_ms;
  const double limit_ms = settings.limiter_kmh / 3.6;
  const bool coach = autopilot::is_coach(*this, frame);

  const double threshold = limiter_braking ? limit_ms - autopilot::kLimiterHysteresisMs : limit_ms;
  limiter_braking = v > threshold && features.speed_limiter;
  const double limiter = limiter_braking ? autopilot::limiter_brake(v, limit_ms) : 0.0;

  double red = 0.0;
  if (v >= -0.2 && features.red_light_stop && frame.gear_displayed >= 0 && traffic) {
    const native::awareness::FollowGaps gaps = autopilot::follow_gaps(settings, coach);
    const double brake_distance_m = gaps.red_brake_distance_m;
    double light = 0.0;
    if (const auto ahead = traffic->light_ahead(frame)) {
      const double factor = red_braking ? autopilot::kRedLightHysteresis : 1.0;
      light = autopilot::red_light_brake(ahead->state, ahead->distance_m, v, brake_distance_m, factor);
    }
    const LeadFollowRequest request{gaps.queue_gap_m, gaps.acc_time_gap_s, gaps.acc_min_gap_m, brake_distance_m, v};
    const double lead = traffic->lead_vehicle_brake(frame, request);
    red = std::isnan(lead) ? light : std::max(light, lead);
  }
  if (driver_parking_brake_holds(*this, frame)) red = 0.0;

  red_braking = red > 0;
  double brake = std::max(limiter, red);
  if (coach && control_step) {
    if (brake > 0) {
      brake = control_step->coach_comfort_brake(*this, frame, kCoachStepS, brake, red_braking ? 0.0 : limit_ms,
                                                red_braking);
    } else {
      control_step->ease_coach_load(kCoachLoadEase);
    }
  }

  if (brake > 0) {
    if (!independent_braking_active) {
      if (auto acquired = link->acquire_control(true); !acquired) return util::fail(shm::display_error(acquired.error()));
      independent_braking_active = true;
    }
    braking_handback_pending = false;
    last_throttle_cmd = 0.0;
    last_brake_cmd = brake;
    if (auto sent = link->set_controls(std::nullopt, 0.0, brake, std::nullopt); !sent) {
      return util::fail(shm::display_error(sent.error()));
    }
    // The game's own cruise control would drive against the brake.
    const double cruise_limit = red_braking ? 0.5 : limit_ms;
    if (frame.cruise_control_ms > cruise_limit) {
      SectionActions cruise_off;
      cruise_off.press("cruiectrl", 0.15, 1.0);
      actuate(*this, now, cruise_off);
    }
    return {};
  }

  if (!independent_braking_active) return {};
  independent_braking_active = false;
  if (held_inputs.empty()) {
    link->release_control();
    return {};
  }
  // An input press is still running, so the controls stay with the link until it ends: the brake
  // must not stay applied under the driver meanwhile, and the tick hands the controls back as
  // soon as the last held input is released.
  braking_handback_pending = true;
  last_brake_cmd = 0.0;
  if (auto sent = link->set_controls(std::nullopt, std::nullopt, 0.0, std::nullopt); !sent) {
    return util::fail(shm::display_error(sent.error()));
  }
  return {};
}

}  // namespace drovara::drive
