#pragma once
// The sections of the control step in the order the step runs them. Each takes the controller
// state (lock held) and the tick context. A section that may end the step returns a
// SectionResult; the others only change the context and their own state.
//
// Order: speed target -> speed sources -> awareness -> follow and stop sources -> vehicle state
// -> engine standby -> lights and hazards -> yaw-rate indicators -> trip warnings -> engine start
// -> GPS drive -> (target published) -> holding and cruise -> parking brake -> engine brake ->
// coach comfort -> retarder -> heading hold -> steering output -> route overlay -> outputs -> end of
// the step.

#include "drive/control_step.hpp"
#include "drive/engine_brake.hpp"
#include "drive/heading_hold.hpp"
#include "drive/longitudinal_control.hpp"
#include "drive/route_overlay.hpp"
#include "drive/status_objects.hpp"
#include "util/result.hpp"

namespace drovara::drive {

struct AutopilotState;

// How a section leaves the step.
struct SectionResult {
  enum class Next { go_on, end_step };
  Next next = Next::go_on;
  // When the step ends here: whether the tick counts as completed (prev_speed_ms and
  // prev_tick_at are set), and the step's result.
  bool store_tick = false;
  util::Status status;

  static SectionResult go_on() { return {}; }
  static SectionResult end(util::Status status, bool store_tick) {
    SectionResult r;
    r.next = Next::end_step;
    r.store_tick = store_tick;
    r.status = std::move(status);
    return r;
  }
  bool ends() const { return next == Next::end_step; }
};

namespace sections {

// Writes neutral axes (steer 0, throttle 0, brake 0) and ends the step; the tick counts as
// completed when the write succeeded. For sections that stop driving for the tick.
SectionResult end_with_neutral_axes(AutopilotState& state, StepContext& ctx);

// ---- speed sources ----
// Base cap from the speed target, speed control on or waiting for a road limit.
void apply_speed_target(AutopilotState& state, StepContext& ctx);
// The speed-sign cap and the clean-up of the remembered red light and stopped vehicle.
void sign_sources(AutopilotState& state, StepContext& ctx);
// The traffic snapshot when the tick can use it; ends the step when the frame cannot be refreshed.
SectionResult awareness(AutopilotState& state, StepContext& ctx);
// Follow, red-light and stop sources with the cruise-control gating press.
void follow_stop_sources(AutopilotState& state, StepContext& ctx);

// ---- vehicle ----
// Filtered yaw rate, stability factor and handling envelope.
void vehicle_state(AutopilotState& state, StepContext& ctx);
// May end the step with neutral axes while the engine is kept off.
SectionResult engine_standby(AutopilotState& state, StepContext& ctx);
void lights_hazards(AutopilotState& state, StepContext& ctx);
void yaw_blinkers(AutopilotState& state, StepContext& ctx);
// Trip warnings, the service-stop update and the pull-in target.
void trip_warnings(AutopilotState& state, StepContext& ctx);
// Ends the step while the engine does not run.
SectionResult engine_start(AutopilotState& state, StepContext& ctx);

// ---- route ----
// The GPS drive with its caps, steering output, coach bus stop (may end the step) and
// service-stop approaches.
SectionResult gps_drive(AutopilotState& state, StepContext& ctx);

// ---- parts of the GPS drive section that the trip and comfort sections own ----
// What the GPS steering output hands the turn-load guard: the steering command, v = max(speed, 0),
// the factor k turning command x v^2 into lateral acceleration, a_cmd = v^2 k |cmd|, the yaw
// rate's lateral acceleration and the envelope's dynamic lateral limit.
struct TurnLoadRequest {
  double cmd = 0;
  double v = 0;
  double k = 0;
  double a_cmd = 0;
  double a_yaw = 0;
  double limit = 0;
  bool aligned_straight = false;
};
// May lower ctx.cap with a reason, raise ctx.brake_demand and flags.gps_speed_hold, and set
// flags.turn_guard_active.
void turn_load_guard(AutopilotState& state, StepContext& ctx, const TurnLoadRequest& request);
// The coach bus stop; may disengage the controller and end the step.
SectionResult coach_bus_stop(AutopilotState& state, StepContext& ctx);
// The fuel and rest stop arrival and approach.
void service_stop_approaches(AutopilotState& state, StepContext& ctx);
// The GPS drive's indicator requests, when the steering fallbacks leave the indicators to it.
void gps_turn_indicators(AutopilotState& state, StepContext& ctx);
// Abandons a service detour that stays blocked.
void abandon_blocked_detour(AutopilotState& state, StepContext& ctx);

// ---- longitudinal ----
// Holding and cruise control with the limiter braking (holding_cruise in longitudinal_control.hpp):
// the step builds its inputs from the tick and the state, and applies its output: the presses and
// lines, what the state shares with the status, and throttle, brake, pedals_in_charge.
HoldingCruiseInputs holding_cruise_inputs(const AutopilotState& state, const StepContext& ctx);
void apply(const LongitudinalOutput& out, AutopilotState& state, StepContext& ctx);
// The parking brake's standstill and moving-off rules run inside holding_cruise, at their points
// of the speed law; the step has no parking-brake section of its own.
// The engine brake and the retarder (engine_brake.hpp): the step builds their inputs, and its
// apply lets go of or renews the held engine brake, has the actuator press, settles the decision
// on what went down and sets ctx.brake (the engine brake) or retarder_owned (the retarder).
EngineBrakeInputs engine_brake_inputs(const AutopilotState& state, const StepContext& ctx);
void apply(const EngineBrakeDecision& decision, AutopilotState& state, StepContext& ctx);
// The coach comfort brake (coach_comfort in coach_comfort.hpp); the step sets ctx.brake to it.
struct CoachComfortInputs;
CoachComfortInputs coach_comfort_inputs(const AutopilotState& state, const StepContext& ctx);
RetarderInputs retarder_inputs(const AutopilotState& state, const StepContext& ctx);
void apply(const RetarderDecision& decision, AutopilotState& state, StepContext& ctx);
// The heading hold (heading_hold.hpp) while GPS drive is off: its apply writes the lines, switches
// the feature off on a release and sets ctx.heading_hold_steer while it steers.
HeadingHoldInputs heading_hold_inputs(const StepContext& ctx);
void apply(const HeadingHoldOutput& out, AutopilotState& state, StepContext& ctx);

// ---- after the steering output ----
// The route overlay record from the path the GPS section sampled this tick, projected into the
// preview image, with the tick's word, speeds, cap, steering, light and indicator; none when the
// tick sampled no path.
std::optional<RouteOverlay> route_overlay(const RouteOverlayInputs& in);
RouteOverlayInputs route_overlay_inputs(const AutopilotState& state, const StepContext& ctx);

// ---- after the axes were written ----
// The strong-braking log line of the longitudinal control (strong_braking_log, GPS drive only),
// written to the log by the step.
StrongBrakingInputs strong_braking_inputs(const StepContext& ctx);
void log_strong_braking(const std::optional<std::string>& line);

// ---- outside the engaged step ----
// The parking-brake securing after a disengage hand-over; run by the tick.
void secure_parking_brake_after_drive(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now);

}  // namespace sections
}  // namespace drovara::drive
