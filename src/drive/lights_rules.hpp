#pragma once
// The automatic lights of the control step: the low beam by the game clock (or always), the high
// beam at night while moving, and the hazard warning lights for a few seconds after the driver
// braked hard on top of what the autopilot commanded. Acts only by short presses of the game's
// light inputs, each after the telemetry showed the opposite state.

#include <cstdint>

#include "config/features.hpp"
#include "shm/snapshot.hpp"

namespace drovara::drive {

struct AutopilotState;

struct LightsMemory {
  double hazards_hold_until = 0;  // the hazards stay on at least until this loop time
};

namespace lights {

// Night by the game clock: before 06:30 and from 19:30.
bool is_night(std::uint32_t game_time_min);

// Low beam, high beam and hazards for one tick, in that order. `features` is the tick's gated
// copy; the pause of a manual light action is the state's `lights_pause_until`, the hazards the
// autopilot owns its `hazards_latched`.
void lights_and_hazards(AutopilotState& state, LightsMemory& memory, const config::Features& features,
                        const shm::TelemetrySnapshot& frame, double now);

}  // namespace lights
}  // namespace drovara::drive
