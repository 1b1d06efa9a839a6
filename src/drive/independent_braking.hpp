#pragma once
// Braking while the driver drives: the hard speed limiter, a red traffic light ahead and a
// vehicle ahead. The law decides the brake from plain values; its caller, the tick, looks up the
// light and the lead vehicle, runs the coach comfort guard on the brake and takes or gives back
// the game's controls.

#include <limits>
#include <optional>

#include "drive/neighbours.hpp"
#include "util/result.hpp"

namespace drovara::shm {
struct TelemetrySnapshot;
}

namespace drovara::drive {

struct AutopilotState;

// What the law remembers. Kept in the controller state: the status shows both flags, switching a
// braking feature off clears them and the red-light hold's stop sets red_braking.
struct IndependentBrakingMemory {
  bool limiter_braking = false;  // the hard limiter brakes (with its hysteresis)
  bool red_braking = false;      // a red light or a vehicle ahead is braked for
  friend bool operator==(const IndependentBrakingMemory&, const IndependentBrakingMemory&) = default;
};

namespace sections {

struct IndependentBrakingInputs {
  double v = 0;                 // m/s
  bool speed_limiter = false;   // the feature
  // The red-light stop looked ahead: the feature is on, the truck is not rolling back, a forward
  // gear is in and there is a traffic picture.
  bool red_light_looked = false;
  std::optional<LightAhead> light;                          // the light ahead, when it looked
  double lead_brake = std::numeric_limits<double>::quiet_NaN();  // for the vehicle ahead; NaN: none
  bool driver_parking_brake_holds = false;  // the hold's parking brake keeps the truck at the light
};

struct IndependentBrakingTuning {
  double limit_ms = 0;              // the limiter speed
  double red_brake_distance_m = 0;  // how far ahead a red light is braked for
};

// The brake, 0..1, before the coach comfort guard.
double independent_braking(const IndependentBrakingInputs& in, IndependentBrakingMemory& memory,
                           const IndependentBrakingTuning& tuning);

}  // namespace sections

namespace autopilot {

// One tick of it on the state, as the tick runs it while the driver drives.
util::Status run_independent_braking(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now);

}  // namespace autopilot
}  // namespace drovara::drive
