#pragma once
// The automatic lights of the control step: the low beam by the game clock (or always), the high
// beam at night while moving, and the hazard warning lights for a few seconds after the driver
// braked hard on top of what the autopilot commanded. Asks only for short presses of the game's
// light inputs, each after the telemetry showed the opposite state; the step's actuator presses.

#include <cstdint>

#include "config/settings.hpp"
#include "drive/section_output.hpp"
#include "drive/tick_inputs.hpp"

namespace drovara::drive {

struct LightsMemory {
  double hazards_hold_until = 0;  // the hazards stay on at least until this loop time
};

// What the lights read of the tick.
struct LightsInputs {
  const TickInputs& tick;
  double lights_paused_until = 0;     // a manual light action pauses the automatic lights until then
  bool hazards_by_autopilot = false;  // the hazards are on because the autopilot switched them on
};

namespace lights {

// Night by the game clock: before 06:30 and from 19:30.
bool is_night(std::uint32_t game_time_min);

}  // namespace lights

namespace sections {

// Low beam, high beam and hazards for one tick, in that order, on the tick's gated features.
// `settings`: always-on lights, the hard-braking threshold and the hazards' duration.
SectionActions lights_hazards(const LightsInputs& in, LightsMemory& memory, const config::Settings& settings);

}  // namespace sections
}  // namespace drovara::drive
