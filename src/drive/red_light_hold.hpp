#pragma once
// The red-light parking-brake hold as a section in three steps: decide (the state machine up to
// its one possible "parkingbrake" press), actuate (the step actuator applies the press) and
// settle (commits the memory the press decided, then the flags and the hold decision). A step
// depends on whether its press went down in the same tick, so the decision carries the memory
// for both outcomes and settle picks one from the actuator's report.

#include <cstdint>
#include <optional>
#include <string>

#include "config/interventions.hpp"
#include "drive/section_output.hpp"
#include "native/lane_view.hpp"

namespace drovara::shm {
struct TelemetrySnapshot;
}

namespace drovara::drive {

struct AutopilotState;
using native::LightAhead;

// The hold's memory. The controller keeps it as StepState::red_light_hold, which the status, the
// independent braking and the control step read.
struct RedLightHoldMemory {
  std::uint8_t state = 0;  // 0 idle .. 6 done for this light (see red_light_hold.cpp)
  std::optional<std::string> light_id;
  std::optional<config::SessionScope> scope;  // a change resets the hold
  std::optional<std::uint32_t> prev_frame;
  double since = 0.0;  // start of the current wait
  bool stop_pending = false;
  bool at_light = false;
  bool release_pressed = false;
  std::optional<std::string> released_light_id;
  friend bool operator==(const RedLightHoldMemory&, const RedLightHoldMemory&) = default;
};

// One tick's view of the hold, built from the frame, the features and the light ahead.
struct RedLightHoldInputs {
  double t = 0.0;
  bool wanted = false;          // red_light_stop and signal_handbrake
  bool rearm_required = false;  // red_rearm_required
  bool buttons = false;         // buttons_supported after this frame
  bool buttons_at_tick_start = false;
  bool parking_brake_channel = false;  // the frame carries "parking_brake"
  bool parking_brake = false;          // the frame shows it set
  float speed_ms = 0.0f;
  std::int32_t gear = 0;
  std::uint32_t frame = 0;
  config::SessionScope scope;
  std::optional<LightAhead> light;  // the light ahead with an id; none unless wanted
  // The state of the remembered light (memory.light_id), when the hold may need it.
  std::optional<std::string> remembered_state;
};

struct RedLightHoldDecision {
  SectionActions actions;  // at most one "parkingbrake" press
  bool runs = false;       // false: the step did nothing, settle only decides
  bool holding_at_start = false;
  RedLightHoldMemory next;  // the memory after the transition if the press is refused
  // The state a press that goes down leads to (its wait starts at t).
  std::optional<std::uint8_t> state_if_pressed;
};

namespace autopilot {

// The hold's states 2, 3 and 4 keep the truck on the parking brake.
inline bool red_hold_holding(std::uint8_t state) { return state >= 2 && state <= 4; }

// Whether the step needs the state of the remembered light this tick (a light is remembered and
// the hold is past its start).
bool red_hold_needs_remembered(const RedLightHoldMemory& memory, bool step_runs);
// Whether the step runs on this frame at all.
bool red_hold_runs(const RedLightHoldInputs& in, const RedLightHoldMemory& memory);

RedLightHoldDecision decide_red_light_hold(const RedLightHoldInputs& in, const RedLightHoldMemory& memory);
// Commits the decision's memory, taking the pressed state when `pressed` (the press went down),
// sets the flags and returns whether the truck is to be held with the service brake.
bool settle_red_light_hold(const RedLightHoldInputs& in, const RedLightHoldDecision& decision, bool pressed,
                           RedLightHoldMemory& memory);

// The hold's one run in the tick: builds its inputs from the state and the frame, decides, has the
// actuator press, settles state.step.red_light_hold and returns whether the truck is to be held
// with the service brake. `buttons_at_tick_start` is buttons_supported before this tick's frame.
bool run_red_light_hold(AutopilotState& state, const shm::TelemetrySnapshot& frame, double t,
                        bool buttons_at_tick_start);

}  // namespace autopilot
}  // namespace drovara::drive
