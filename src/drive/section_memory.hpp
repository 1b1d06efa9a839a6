#pragma once
// What the control step's sections remember between ticks. AutopilotControlStep owns one and
// hands each section its own part; nothing outside the step reads it. Touched only on the loop
// thread, inside the step.

#include <cstdint>
#include <optional>
#include <utility>

#include "drive/brake_response.hpp"
#include "drive/lead_braking.hpp"
#include "drive/lights_rules.hpp"
#include "drive/longitudinal_control.hpp"

namespace drovara::drive {

// The coach G-meter red report of the end of the step.
struct GMeterRedMemory {
  bool latched = false;  // a red episode is in progress
  double at = 0;         // loop time of the last red report
};

// The engine-brake branch's service brake after its rate limit.
struct BrakeBlendMemory {
  double blended_brake = 0;   // 0..1, where the next tick's ramp starts
  bool branch_taken = false;  // this tick: the retarder is not stepped
};

// The coach comfort brake's memory; the driver-assist braking lowers comfort_brake too.
struct ComfortMemory {
  double comfort_brake = 0;    // 0..1, the brake of its last run (or the tick's brake without one)
  double comfort_feather = 0;  // -0.24..0.42, feedback on top of the base brake
};

// Counters of the yaw-rate indicators.
struct YawBlinkerMemory {
  std::uint32_t above_ticks = 0;  // consecutive ticks at or above the threshold
  std::uint32_t below_ticks = 0;  // consecutive ticks at or below 30 % of it
};

// The trip warnings, each given once and re-armed by hysteresis.
struct TripWarningMemory {
  bool fuel_range_warned = false;
  bool low_fuel_warned = false;
  bool rest_warned = false;
};

// The coach standing at its bus stop.
struct CoachStopMemory {
  std::optional<double> since;    // loop time the coach came to rest at the stop
  bool unconfirmed_told = false;  // the parking brake was reported as not confirmed
};

// The vehicle state's: the coach G-meter reading its activity line announced last (comfort level
// when known, the lateral red limit x 100), so an unchanged reading is logged once.
struct VehicleStateMemory {
  std::optional<std::pair<std::optional<std::uint8_t>, std::int32_t>> gmeter_log_key;
};

struct SectionMemory {
  LongitudinalMemory longitudinal;  // per drive
  EngineMemory engine;
  LightsMemory lights;
  GMeterRedMemory gmeter_red;
  double next_slow_tick_log_at = 0;  // earliest time of the next slow-tick log line
  BrakeBlendMemory brake_blend;  // per drive
  ComfortMemory comfort;         // per drive
  YawBlinkerMemory yaw_blinkers;
  TripWarningMemory trip_warnings;
  CoachStopMemory coach_stop;  // per drive
  VehicleStateMemory vehicle_state;  // per drive
  // The truck's answer to its brakes, learnt while it drives; outlives engagements, as the truck
  // does. The deceleration asked of it last tick, m/s^2 (0: none), per drive.
  braking::BrakeResponse brake_response;
  double last_wanted_decel = 0;
  braking::LeadWatch lead_watch;  // the followed vehicle's braking, per drive

  // Back to the start values of a drive (the controller was engaged or released). The other
  // memories outlive engagements.
  void reset_drive() {
    longitudinal = LongitudinalMemory{};
    brake_blend = BrakeBlendMemory{};
    comfort = ComfortMemory{};
    vehicle_state = VehicleStateMemory{};
    coach_stop = CoachStopMemory{};
    last_wanted_decel = 0;
    lead_watch = braking::LeadWatch{};
  }
};

}  // namespace drovara::drive
