#pragma once
// The coach comfort guard's brake and the turn-load guard as plain functions, so that the control
// step, the driver-assist braking and the tests all run the same law.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>

#include "config/tuning.hpp"
#include "drive/neighbours.hpp"
#include "drive/section_memory.hpp"
#include "drive/step_sections.hpp"
#include "drive/vehicle_state.hpp"
#include "gps/cross_traffic.hpp"
#include "shm/snapshot.hpp"

namespace drovara::drive::autopilot {

// The cap reasons that brake towards something ahead (a curve, a junction, a stop): they allow
// firmer braking than a plain overspeed.
bool is_special_reason(const std::optional<std::string>& reason);

// What the comfort brake reads of one tick besides its own memory.
struct ComfortBrakeInputs {
  double dt = 0.05;
  double brake = 0;   // the brake wanted before the guard, 0..1
  double target = 0;  // m/s, after all caps
  bool stop_requested = false;
  std::optional<std::string> cap_reason;
  const TrafficSnapshot* traffic = nullptr;  // vehicles and lane view; none: no vehicle ahead
  std::optional<GMeterReading> gmeter;       // absent when nothing was read
  std::optional<LightAhead> light;
  const CollisionVerdict* obstacle = nullptr;  // the GPS drive's static obstacle verdict
  bool block_confirmed = false;
  const gps::CrossingResult* crossing = nullptr;
  double queue_gap_m = 4;
  double yaw_rate = 0;  // filtered, turns per second
  std::optional<double> prev_speed_ms;
  bool independent_braking = false;  // the driver-assist step brakes on its own
  bool arrived = false;
};

// The brake to apply for a coach that is not holding; also left in memory.comfort_brake.
double coach_gmeter_guard(ComfortMemory& memory, const shm::TelemetrySnapshot& frame, const ComfortBrakeInputs& in);

}  // namespace drovara::drive::autopilot

namespace drovara::drive::sections {

// What the coach comfort section reads of a tick.
struct CoachComfortInputs {
  const shm::TelemetrySnapshot& frame;
  bool coach = false;
  bool holding = false;  // the driver's brake hold: the guard only follows the brake
  autopilot::ComfortBrakeInputs brake;
};

// The tick's brake: the comfort guard's for a coach that is not holding, else the brake wanted.
double coach_comfort(const CoachComfortInputs& in, ComfortMemory& memory);

}  // namespace drovara::drive::sections

namespace drovara::drive::autopilot {

// What the turn-load guard may change of the tick, as it stands before the guard and as the
// guard leaves it: the cap is only lowered, the brake demand only raised, the flags only set.
struct TurnLoadTick {
  double cap = 0;  // m/s
  std::optional<std::string> cap_reason;
  double brake_demand = 0;  // 0..1
  bool gps_speed_hold = false;
  bool turn_guard_active = false;
  double curve_cap_ms = 0;  // the tick's lowest curve cap
};

struct TurnLoadSetup {
  bool speed_control = false;
  bool curve_speed = false;
  bool coach = false;
  std::optional<GMeterReading> gmeter;  // absent when nothing was read
  double roll_risk = 0;
  double slip_angle = 0;
  double curve_brake_gain = 0.15;
};

// The steering output's request: the command and its loads (step_sections.hpp).
using TurnLoadCommand = sections::TurnLoadRequest;

// The turn-load guard of the control step on plain values: the tick as the guard leaves it.
TurnLoadTick turn_load_guard(const TurnLoadSetup& setup, const TurnLoadCommand& command, TurnLoadTick tick);

using GMeterLogKey = std::optional<std::pair<std::optional<std::uint8_t>, std::int32_t>>;

// The G-meter activity line when the coach's read meter changed its comfort level or lateral red
// limit since the last line; `key` keeps what was announced.
std::optional<std::string> gmeter_activity_line(GMeterLogKey& key, bool coach, const std::optional<GMeterReading>& gmeter,
                                                const HandlingEnvelope& envelope);

}  // namespace drovara::drive::autopilot
