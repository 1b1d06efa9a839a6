#pragma once
// The control step's one input record per tick: built once, when the start of the step has read
// the telemetry and the traffic snapshot, and handed read-only to every later section, so all of
// them decide on the same frame. What the GPS drive section decides this tick (its word, the
// guard's route verdict, the arrival) is that section's output, not an input of the tick.

#include <optional>
#include <string>

#include "config/features.hpp"
#include "drive/neighbours.hpp"
#include "drive/vehicle_state.hpp"
#include "shm/snapshot.hpp"

namespace drovara::drive {

struct TickInputs {
  explicit TickInputs(const shm::TelemetrySnapshot& frame_in) : frame(frame_in) {}

  const shm::TelemetrySnapshot& frame;  // the tick's telemetry
  double now = 0;                       // loop time, s
  double dt = 0.05;                     // s, within [0.01, 0.25]
  double v = 0;                         // speed_ms widened, m/s
  config::Features features;            // the gated copy
  bool coach = false;

  // ---- traffic snapshot ----
  std::optional<LightAhead> light;      // the traffic light ahead, when the tick has one
  std::optional<GMeterReading> gmeter;  // the coach G-meter part

  // ---- the controller's own recent commands and holds ----
  double own_brake_max = 0;     // largest of the last eight brake commands
  double own_throttle_max = 0;  // largest of the last eight throttle commands
  double last_brake = 0;        // the newest brake command
  bool red_hold_engaged = false;  // the red-light hold keeps the truck on the parking brake
  bool fresh_lead_feed = false;   // a lead-vehicle report younger than the feed timeout
};

}  // namespace drovara::drive
