#pragma once
// The engine brake and the retarder as sections. A truck above its target with the throttle
// closed holds the game's engine brake and blends in a ramped service brake; outside that branch
// the retarder is stepped one level per press by the deceleration the speed still needs, in that
// branch too: on a long descent it takes the load and the service brake only tops up. Both ask for presses whose going down changes what they decide (the blend
// waits for a held engine brake, a retarder step up makes the retarder the autopilot's), so each
// decides both outcomes and a settle function takes the one the actuator's report names.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "drive/section_memory.hpp"
#include "drive/section_output.hpp"

namespace drovara::shm {
struct TelemetrySnapshot;
}

namespace drovara::drive::sections {

struct EngineBrakeInputs {
  explicit EngineBrakeInputs(const shm::TelemetrySnapshot& frame_in) : frame(frame_in) {}

  const shm::TelemetrySnapshot& frame;
  double now = 0;
  double dt = 0.05;
  double v = 0;
  bool speed_control = false;     // the tick's gated features
  bool auto_engine_brake = false;
  bool buttons = false;           // the game takes button presses
  bool car = false;               // the vehicle profile is a car
  bool coach = false;
  double cap = 0;                 // the tick's cap, m/s
  std::optional<std::string> cap_reason;
  double overspeed_margin = 0.35;  // m/s
  bool stop_requested = false;     // stop braking or a stop request of the GPS sections
  bool waiting_for_road_limit = false;
  bool turn_guard_active = false;
  bool holding = false;            // the driver's brake hold
  bool limiter_braking = false;    // the step's hard limiter brakes
  double throttle = 0;             // as the earlier sections left them
  double brake = 0;
  double brake_demand = 0;
  double own_brake_max = 0;        // largest of our last eight brake commands
  std::optional<double> speed_target_ms;  // the published target
  std::optional<double> prev_speed_ms;    // the last completed tick's speed
  std::optional<double> since;            // the branch's start, as the last tick left it
  bool motorbrake_held = false;           // the engine brake is held down now
  // The autopilot may step the retarder further up (it works it and has a level left): the
  // service brake then only tops up what the retarder cannot hold.
  bool retarder_levels_left = false;
};

struct EngineBrakeDecision {
  bool branch_taken = false;
  std::optional<double> since;      // the branch's start; none outside it
  bool release_motorbrake = false;  // a held engine brake is let go now and handed back
  SectionActions actions;           // the engine-brake press and the cruise control's switch-off
  bool renew_motorbrake = false;    // an engine brake held after the presses is held on
  // The cruise control engages no earlier than this (none: the branch leaves it alone).
  std::optional<double> cruise_engage_after;
  // The tick's brake and where the blend's next ramp starts, with the engine brake held after
  // the presses and without it.
  double brake_held = 0;
  double blended_held = 0;
  double brake_free = 0;
  double blended_free = 0;
};

// How long a held engine brake is renewed each tick of the branch.
inline constexpr double kEngineBrakeHoldS = 0.5;

EngineBrakeDecision engine_brake(const EngineBrakeInputs& in, const BrakeBlendMemory& memory);
// Commits the blend for whether the engine brake is held after the presses and returns the
// tick's brake.
double settle_engine_brake(const EngineBrakeDecision& decision, bool motorbrake_held, BrakeBlendMemory& memory);

// The journal's record of the retarder while the autopilot owns it.
struct RetarderJournal {
  bool seen_target = false;              // the game has shown the level last asked for
  std::optional<std::uint32_t> target;   // that level
  std::uint32_t baseline = 0;            // the driver's level
};

struct RetarderInputs {
  double now = 0;
  double v = 0;
  double cap = 0;
  double throttle = 0;
  double brake = 0;
  bool engine_brake_branch = false;  // the engine brake branch holds the speed this tick
  double accel = 0;                  // m/s² the truck speeds up by now (measured, smoothed)
  bool holding = false;
  bool speed_control = false;
  bool auto_retarder = false;
  std::uint32_t steps = 0;  // the retarder's levels; 0: none
  std::uint32_t level = 0;  // the level the game shows
  double pause_until = 0;   // the driver changed it: no step before this time
  bool owned = false;       // the autopilot has stepped it up
  std::optional<RetarderJournal> journal;
};

struct RetarderDecision {
  SectionActions actions;        // one step up or down, and the hand-back to the journal
  bool owned_if_pressed = false; // a step up that goes down makes the retarder the autopilot's
  bool gives_back = false;       // at the driver's level again: no longer the autopilot's
};

RetarderDecision retarder(const RetarderInputs& in);
// Whether the autopilot owns the retarder after the decision, `pressed` when its press went down.
bool settle_retarder(const RetarderDecision& decision, bool owned, bool pressed);

}  // namespace drovara::drive::sections
