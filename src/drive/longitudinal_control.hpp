#pragma once
// The longitudinal side of the control step: throttle and brake toward the tick's target, the
// game's own cruise control worked through button presses, the driver's brake hold and the
// standstill hold, the hard speed limiter, the parking brake, and the engine standby and start.
// The laws are functions of the tick's inputs, their own memory and the settings: they return
// the pedals and the presses and event lines they ask for (section_output.hpp), which the step's
// actuator carries out; a refused press leaves the condition, so the law asks again on a later
// tick. Speeds are m/s, times seconds of the loop clock.

#include <cstdint>
#include <optional>
#include <string>

#include "config/features.hpp"
#include "config/settings.hpp"
#include "config/tuning.hpp"
#include "drive/section_output.hpp"
#include "drive/tick_inputs.hpp"
#include "shm/snapshot.hpp"

namespace drovara::drive {

struct AutopilotState;

// What the longitudinal control shares with the controller state (the status, the engagement and
// the disengage hand-over read it): handed in as the state has it, handed back as the law leaves it.
struct LongitudinalShared {
  bool holding = false;                 // the driver's brake hold
  std::string speed_source = "off";     // the published mode: "hold", "cruise" or "throttle"
  bool limiter_braking = false;         // the hard limiter brakes
  double recenter_grace_until = 0;      // the steering recentres gently until then
};

// Memory of the longitudinal control between ticks.
struct LongitudinalMemory {
  std::uint32_t brake_press_ticks = 0;       // consecutive ticks of a driver brake above our own
  std::optional<double> hold_rolling_since;  // rolling above 0.5 m/s while holding, since
  bool standstill_held = false;              // standstill latch: message sent, parking brake tried
  double speed_integral = 0;                 // throttle law's integral part, within [0, 0.45]
  double cruise_engage_after = 0;            // no cruise engagement or adjustment before this time
};

// What the earlier sections of the step decided for this tick.
struct LongitudinalTick {
  double now = 0;
  double dt = 0.05;
  double v = 0;                       // speed_ms widened
  double target = 0;                  // the tick's cap
  std::optional<std::string> target_reason;
  bool stop_requested = false;        // stop braking or a stop request of the GPS sections
  double stop_brake = 0;              // brake of the stop sources
  bool waiting_for_road_limit = false;
  bool gps_speed_hold = false;
  double brake_demand = 0;            // minimum brake of the GPS, bus-stop and turn-load sections
  std::string gps_word;
  std::optional<std::string> light_state;  // traffic light ahead, when the tick has one
  double light_distance_m = 0;
  bool red_light_tracked = false;     // the red-light logic follows a light (its id is known)
  bool traffic_partial = false;
  bool coach = false;
  bool stop_cap_active = false;       // a traffic, light or stop cap lowered the target
  bool obstacle_check_running = false;  // an obstacle check episode is under way
  double last_clear_at = -1e300;      // last clear obstacle verdict
  bool clear_sweep_covers_stop = false;  // that verdict's sweep still covers the stop (aged)
  bool obstacle_blocked = false;      // the published route obstacle verdict is Blocked
  bool arrival_finishing = false;
  bool arrival_arrived = false;
  // The controller's own recent commands and holds (TickInputs).
  double own_brake_max = 0;
  double own_throttle_max = 0;
  double last_brake = 0;
  bool red_hold_engaged = false;
  bool fresh_lead_feed = false;
  LongitudinalShared shared;
};

struct LongitudinalOutput {
  double throttle = 0;
  double brake = 0;
  double brake_demand = 0;        // zeroed while the driver overrides with the throttle
  bool pedals_in_charge = true;   // false while the driver overrides with the throttle
  LongitudinalShared shared;      // as the law leaves it
  SectionActions actions;
};

// What the holding and cruise section reads of a tick.
struct HoldingCruiseInputs {
  const shm::TelemetrySnapshot& frame;
  config::Features features;  // the tick's gated copy
  LongitudinalTick tick;
};

// Its tuning: the driver's settings and the tuning file's values.
struct HoldingCruiseTuning {
  const config::Settings& settings;
  const config::TuningConfig& tuning;
};

// What the strong-braking log line reads, after the controls were sent.
struct StrongBrakingInputs {
  bool gps_drive = false;
  double brake = 0;       // the brake sent this tick
  double last_brake = 0;  // the previous tick's
  std::uint32_t frame = 0;
  std::optional<std::string> target_reason;
  double v = 0;
  double target = 0;
};

namespace sections {

// Holding and cruise control, with the parking-brake rules of a standstill and of moving off and
// the hard limiter.
LongitudinalOutput holding_cruise(const HoldingCruiseInputs& in, LongitudinalMemory& memory,
                                  const HoldingCruiseTuning& tuning);

// The info line of a GPS drive that starts braking hard (the previous tick's brake was below the
// threshold); none otherwise.
std::optional<std::string> strong_braking_log(const StrongBrakingInputs& in);

}  // namespace sections

namespace longitudinal {

// The driver's pedal counts as the driver's own only this far above our largest recent command.
inline constexpr double kPedalMargin = 0.15;
// The cruise control counts as on above this set speed.
inline constexpr double kCruiseOnAbove = 0.5;

// The parking-brake request armed by the hand-over to the driver after a GPS drive: presses
// "parkingbrake" once the truck stands, and reports the game's confirmation.
void end_gps_drive_on_parking_brake(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now);

}  // namespace longitudinal

// Engine standby and start.
struct EngineMemory {
  bool engine_seen_running = false;
};

struct EngineDecision {
  bool end_step = false;  // the step ends here with neutral controls
  SectionActions actions;
};

namespace sections {

// Notices the engine going off. Ends the step when the engine has just stopped and auto_engine
// is off (announced once per stop).
EngineDecision engine_standby(const TickInputs& in, EngineMemory& memory);

// With auto_engine on and the engine off: works the ignition, and ends the step on every tick
// until the engine runs.
// `at_service_stop`: a fuel or rest stop reports the truck arrived there.
EngineDecision engine_start(const TickInputs& in, bool at_service_stop = false);

}  // namespace sections
}  // namespace drovara::drive
