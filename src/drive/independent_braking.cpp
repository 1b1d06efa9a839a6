// Braking while the driver drives: the hard speed limiter, a red traffic light ahead and a
// vehicle ahead. The step takes the game's controls only while it brakes and gives them back
// when braking ends.

#include "drive/independent_braking.hpp"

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
  const RedLightHoldMemory& red = s.step.red_light_hold;
  return autopilot::red_hold_holding(red.state) && std::fabs(frame.speed_ms) <= 0.1f &&
         shm::truck_flag(frame, "parking_brake") && !red.release_pressed;
}

}  // namespace

namespace sections {

double independent_braking(const IndependentBrakingInputs& in, IndependentBrakingMemory& memory,
                           const IndependentBrakingTuning& tuning) {
  const double threshold =
      memory.limiter_braking ? tuning.limit_ms - autopilot::kLimiterHysteresisMs : tuning.limit_ms;
  memory.limiter_braking = in.v > threshold && in.speed_limiter;
  const double limiter = memory.limiter_braking ? autopilot::limiter_brake(in.v, tuning.limit_ms) : 0.0;

  double red = 0.0;
  if (in.red_light_looked) {
    double light = 0.0;
    if (in.light) {
      const double factor = memory.red_braking ? autopilot::kRedLightHysteresis : 1.0;
      light = autopilot::red_light_brake(in.light->state, in.light->distance_m, in.v, tuning.red_brake_distance_m,
                                         factor);
    }
    red = std::isnan(in.lead_brake) ? light : std::max(light, in.lead_brake);
  }
  if (in.driver_parking_brake_holds) red = 0.0;

  memory.red_braking = red > 0;
  return std::max(limiter, red);
}

}  // namespace sections

namespace autopilot {

util::Status run_independent_braking(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now) {
  const bool coach = is_coach(state, frame);
  const native::awareness::FollowGaps gaps = follow_gaps(state.settings, coach);
  const sections::IndependentBrakingTuning tuning{state.settings.limiter_kmh / 3.6, gaps.red_brake_distance_m};
  sections::IndependentBrakingInputs in;
  in.v = frame.speed_ms;
  in.speed_limiter = state.features.speed_limiter;
  in.red_light_looked = in.v >= -0.2 && state.features.red_light_stop && frame.gear_displayed >= 0 && state.neighbours.traffic;
  if (in.red_light_looked) {
    in.light = state.neighbours.traffic->light_ahead(frame);
    const LeadFollowRequest request{gaps.queue_gap_m, gaps.acc_time_gap_s, gaps.acc_min_gap_m,
                                    tuning.red_brake_distance_m, in.v};
    in.lead_brake = state.neighbours.traffic->lead_vehicle_brake(frame, request);
  }
  in.driver_parking_brake_holds = driver_parking_brake_holds(state, frame);

  IndependentBrakingMemory& memory = state.braking.independent_braking;
  double brake = sections::independent_braking(in, memory, tuning);
  const double limit_ms = tuning.limit_ms;
  if (coach && state.neighbours.control_step) {
    if (brake > 0) {
      brake = state.neighbours.control_step->coach_comfort_brake(state, frame, kCoachStepS, brake,
                                                      memory.red_braking ? 0.0 : limit_ms, memory.red_braking);
    } else {
      state.neighbours.control_step->ease_coach_load(kCoachLoadEase);
    }
  }

  if (brake > 0) {
    if (!state.braking.independent_braking_active) {
      if (auto acquired = state.link->acquire_control(true); !acquired) {
        return util::fail(shm::display_error(acquired.error()));
      }
      state.braking.independent_braking_active = true;
    }
    state.braking.braking_handback_pending = false;
    state.step.outputs.last_throttle_cmd = 0.0;
    state.step.outputs.last_brake_cmd = brake;
    if (auto sent = state.link->set_controls(std::nullopt, 0.0, brake, std::nullopt); !sent) {
      return util::fail(shm::display_error(sent.error()));
    }
    // The game's own cruise control would drive against the brake.
    const double cruise_limit = memory.red_braking ? 0.5 : limit_ms;
    if (frame.cruise_control_ms > cruise_limit) {
      SectionActions cruise_off;
      cruise_off.press("cruiectrl", 0.15, 1.0);
      actuate(state, now, cruise_off);
    }
    return {};
  }

  if (!state.braking.independent_braking_active) return {};
  state.braking.independent_braking_active = false;
  if (state.game_input.held_inputs.empty()) {
    state.link->release_control();
    return {};
  }
  // An input press is still running, so the controls stay with the link until it ends: the brake
  // must not stay applied under the driver meanwhile, and the tick hands the controls back as
  // soon as the last held input is released.
  state.braking.braking_handback_pending = true;
  state.step.outputs.last_brake_cmd = 0.0;
  if (auto sent = state.link->set_controls(std::nullopt, std::nullopt, 0.0, std::nullopt); !sent) {
    return util::fail(shm::display_error(sent.error()));
  }
  return {};
}

}  // namespace autopilot
}  // namespace drovara::drive
