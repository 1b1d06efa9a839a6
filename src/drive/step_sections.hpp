#pragma once
// The sections of the control step in the order the step runs them. A section (namespace
// sections) is a function of its own inputs, memory and settings that returns what it decides;
// the glue beside it (namespace autopilot) builds the inputs from the controller state and the
// tick context and applies the output. The GPS drive section's spine is glue too
// (autopilot::gps_drive): it calls the neighbours around its parts. Glue that may end the step
// returns a SectionResult.
//
// Order: speed target -> speed sources -> awareness -> follow and stop sources -> vehicle state
// -> engine standby -> lights and hazards -> yaw-rate indicators -> trip warnings -> engine start
// -> GPS drive -> (target published) -> holding and cruise (with the parking brake) -> engine brake ->
// coach comfort -> retarder -> heading hold -> steering output -> route overlay -> outputs -> end of
// the step.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "drive/control_step.hpp"
#include "drive/engine_brake.hpp"
#include "drive/heading_hold.hpp"
#include "drive/longitudinal_control.hpp"
#include "drive/route_overlay.hpp"
#include "drive/section_output.hpp"
#include "drive/status_objects.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_state.hpp"
#include "drive/stop_source_memory.hpp"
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

struct CoachComfortInputs;

// ---- speed sources ----
// The tick's base cap from the speed target (sections::speed_target in drive/speed_target.hpp).
struct SpeedTargetCap {
  double cap = 0;  // m/s
  std::optional<std::string> reason;
  bool speed_control_active = false;
  bool waiting_for_road_limit = false;  // no limit known under GPS drive: hold, do not gain
};
// `features`: the tick's gated switches; `v`: the tick's speed, m/s.
SpeedTargetCap speed_target_cap(const std::optional<double>& target, const std::string& reason,
                                const config::Features& features, double v);
// What the speed-sign source reads of the tick.
struct SignSourceInputs {
  double now = 0;
  double v = 0;               // m/s
  config::Features features;  // the tick's gated switches
  std::optional<double> sign_cap_ms;  // the speed signs' cap of the tick, when it was asked for
};
struct SignSourceOutput {
  std::optional<double> sign_cap_ms;  // lowers the cap as "upcoming_sign", with the tight margin
  std::optional<std::string> previous_stop_reason;  // the stop reason of the tick before
};
// The speed-sign cap and the clean-up of the remembered red light and stopped vehicle.
SignSourceOutput sign_sources(const SignSourceInputs& in, StopSourceMemory& memory);
// The traffic snapshot the tick asks for with its sources (autopilot::read_traffic reads it);
// none when the tick can use none: nothing wants it, or the truck reverses.
std::optional<TrafficRequest> traffic_request(const config::Features& features, bool speed_control_active, double v,
                                              std::int32_t gear_displayed);
// What the follow, red-light and stop sources read of the tick.
struct StopSourceInputs {
  const TrafficSnapshot& traffic;
  const shm::TelemetrySnapshot& frame;
  double now = 0;
  double v = 0;  // m/s
  config::Features features;  // the tick's gated switches
  bool speed_control_active = false;
  bool traffic_asked = false;  // the tick asked for the traffic snapshot
  bool coach = false;
  double cap = 0;  // m/s, the tick's cap so far
  std::optional<std::string> cap_reason;
  std::optional<std::string> previous_stop_reason;
  ArrivalFlags arrival;
  std::string_view lane_reason;  // the GPS drive's last lane decision
};
struct StopSourceOutput {
  double cap = 0;  // m/s, only ever lowered from the input's
  std::optional<std::string> cap_reason;
  std::optional<native::awareness::FollowResult> lead;  // when the follower was called
  double stop_brake = 0;         // 0..1
  double stop_decel = 0;         // m/s^2 a stop asks for; the step finds the pedal for it
  bool stop_braking = false;     // a red light or a stopped vehicle asks for a stop
  bool stop_cap_active = false;  // a stop source capped or held the speed
  bool red_light_tracked = false;
  std::optional<double> cruise_engage_after;  // the cruise control engages no earlier than this
  SectionActions actions;  // the game's cruise control off, the out-of-sight event lines
};
// Follow, red-light and stop sources with the cruise-control gating press. `settings`: the
// follow gaps.
StopSourceOutput follow_stop_sources(const StopSourceInputs& in, StopSourceMemory& memory,
                                     const config::Settings& settings);

// ---- vehicle ----
// What the vehicle state reads of the tick: the frame, the rig and the filter values it left on
// the tick before (kept outside the step, whose status and speed target read them).
struct VehicleStateInputs {
  const shm::TelemetrySnapshot& frame;
  double dt = 0.05;
  VehicleKind kind;
  std::optional<GMeterReading> gmeter;
  double trailer_length_m = 0;  // reach of the rig behind the head unit, 0 when unknown
  double yaw_rate = 0;          // filtered, turns per second, as the tick before left it
  double stability_factor = 1;  // as the tick before left it
};
struct VehicleStateOutput {
  double yaw_rate = 0;  // filtered, turns per second
  double stability_factor = 1;
  HandlingEnvelope envelope;
  std::optional<std::string> gmeter_line;  // the coach G-meter activity line for the log, when due
};
// Filtered yaw rate, stability factor and handling envelope.
VehicleStateOutput vehicle_state(const VehicleStateInputs& in, VehicleStateMemory& memory);
// Engine standby: sections::engine_standby in drive/longitudinal_control.hpp.
// The lights and hazards: sections::lights_hazards in drive/lights_rules.hpp.
// What the yaw-rate indicators read of the tick.
struct YawBlinkerInputs {
  const shm::TelemetrySnapshot& frame;
  double now = 0;
  bool auto_blinkers = false;  // the tick's gated features
  bool gps_drive = false;      // the GPS drive signals for itself
  double yaw_rate = 0;         // filtered, turns per second
  std::optional<Side> signal_side;  // the side they switched on and still own
};
struct YawBlinkerOutput {
  SectionActions actions;
  std::optional<Side> signal_side;  // the side they own after the tick when no press goes down
  std::optional<Side> signal_side_if_pressed;  // the side they own once the tick's press went down
};
// Switches the indicator on after a sustained yaw rate without GPS drive and asks the release
// clean-up to switch it off after ten straight ticks. `settings`: the threshold, delay, loop rate.
YawBlinkerOutput yaw_blinkers(const YawBlinkerInputs& in, YawBlinkerMemory& memory, const config::Settings& settings);
// The side they own after the actuator carried the tick's actions out.
std::optional<Side> settle_yaw_blinkers(const YawBlinkerOutput& out, const ActuationReport& report);
// What the trip warnings read of the tick.
struct TripWarningInputs {
  const shm::TelemetrySnapshot& frame;
  bool trip_warnings = false;  // the tick's gated feature
};
// The fuel range, low fuel and rest warnings, each once until its hysteresis re-arms it.
SectionActions trip_warnings(const TripWarningInputs& in, TripWarningMemory& memory);
// What the tick's service-stop directives decide for the GPS drive.
struct ServiceStopPlan {
  std::optional<PullInTarget> pull_in;  // the stop to pull into
  bool quick_maneuvers = false;         // a stop on the right: the quick lane moves
};
ServiceStopPlan service_stop_plan(const ServiceStopDirectives& directives);
// Engine start: sections::engine_start in drive/longitudinal_control.hpp.

// ---- route ----
// The GPS drive runs as step glue, autopilot::gps_drive (below), around its parts in
// drive/gps_section.hpp.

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
// The turn-load guard on this request is autopilot::turn_load_guard (coach_comfort.hpp), on
// plain values: it may lower the cap with a reason, raise the brake demand and gps_speed_hold,
// set turn_guard_active and lower the tick's curve cap.
// What a part of the GPS drive section asks of the tick's speed: sections::SpeedRequest
// (section_output.hpp).

// What the coach bus stop reads this tick.
struct CoachStopInputs {
  double now = 0;
  double v = 0;  // m/s, the frame's speed
  bool coach = false;
  bool gps_arrival_stop = false;
  bool speed_control = false;
  bool service_stop_chosen = false;  // a fuel or rest stop being pulled into is the stop for now
  bool arrived = false;              // the destination arrival says the route has ended
  std::string_view gps_status;       // the GPS section's word of the tick
  double nav_distance_m = 0;         // the frame's route distance
  const native::RouteDestination* destination = nullptr;  // the traffic snapshot's, when it has one
  bool parking_brake_channel = false;  // the frame carries the parking-brake flag
  bool parking_brake_shown = false;
  bool buttons = false;                          // the game takes button presses
  std::optional<double> parking_brake_pressed_at;  // loop time of the last parking-brake press
};
struct CoachStopOutput {
  SpeedRequest speed;
  SectionActions actions;
  // The parking brake is confirmed: GPS drive goes off and the controller disengages, which
  // ends the step (the tick counts as completed).
  bool finish = false;
};
// The coach's stop at the end of its route: the approach cap, the hold, the parking-brake press
// and its confirmation.
CoachStopOutput coach_bus_stop(const CoachStopInputs& in, CoachStopMemory& memory);

// What the fuel and rest stop arrival and approach read this tick.
struct ServiceApproachInputs {
  const ServiceStopDirectives* stops = nullptr;  // the tick's, never null
  double v = 0;      // m/s
  double cap = 0;    // m/s, the tick's cap so far
  bool speed_control = false;
  std::string_view gps_status;            // the GPS section's word of the tick
  std::optional<std::string> indicator;   // the GPS drive's indicator request, "l" or "r"
};
struct ServiceApproachOutput {
  SpeedRequest speed;
  std::optional<std::string> indicator;  // the request with the planners' turn-in side
};
ServiceApproachOutput service_stop_approaches(const ServiceApproachInputs& in);
// What the journal records of one side's indicator, as the GPS turn indicators read it.
struct IndicatorJournalView {
  bool owned = false;      // the autopilot's
  bool releasing = false;  // its release was asked for
  bool seen_on = false;    // owned, switched on, and the game has shown it on since
  bool switched_on = false;  // owned as switched from off to on, in the frame's game session
};
// What the GPS turn indicators read of the tick.
struct GpsIndicatorInputs {
  const shm::TelemetrySnapshot& frame;
  double now = 0;
  bool auto_blinkers = false;          // the tick's gated feature
  std::string_view gps_status{};        // the GPS section's word of the tick
  std::optional<std::string> request{};  // the drive's indicator request, "l" or "r"
  std::optional<Side> indicator_side{};  // the side the autopilot switched on
  IndicatorJournalView left{};
  IndicatorJournalView right{};
};
struct GpsIndicatorOutput {
  SectionActions actions;
  // The memory once the confirming press among the actions went down; none: no such press.
  std::optional<GpsIndicatorMemory> memory_if_pressed;
};
// The GPS drive's indicator requests, when the steering fallbacks leave the indicators to it:
// the side asked for is switched on and confirmed by up to two presses while the game does not
// show it; a driver who flips the lever or cancels the indicator keeps it for that request.
// The journal changes its own actions make are taken into account within the tick.
GpsIndicatorOutput gps_turn_indicators(const GpsIndicatorInputs& in, GpsIndicatorMemory& memory);
// The memory after the actuator carried the tick's actions out.
void settle_gps_turn_indicators(const GpsIndicatorOutput& out, const ActuationReport& report,
                                GpsIndicatorMemory& memory);
// What the watch over a service detour reads this tick.
struct DetourWatchInputs {
  bool detour = false;     // a service detour is being driven
  double blocked_s = 0;    // held-back time so far; the scan starts it at 0 with each detour
  double dt = 0.05;        // s
  double v = 0;            // m/s
  std::string_view gps_status;                // the GPS section's word of the tick
  std::optional<std::string_view> cap_reason;  // the reason of the tick's cap so far
  bool stop_requested = false;
  bool holding = false;             // the driver's brake hold
  bool waits_legitimately = false;  // held by the red-light hold or a confirmed obstacle
};
struct DetourWatchOutput {
  double blocked_s = 0;  // the held-back time to keep
  bool give_up = false;  // the detour is abandoned this tick
  SectionActions actions;
};
// Counts the time a detour is held back (undone twice as fast by free driving) and gives it up
// after 4 s.
DetourWatchOutput abandon_blocked_detour(const DetourWatchInputs& in);

// ---- after the steering output ----
// The route overlay record from the path the GPS section sampled this tick, projected into the
// preview image, with the tick's word, speeds, cap, steering, light and indicator; none when the
// tick sampled no path.
std::optional<RouteOverlay> route_overlay(const RouteOverlayInputs& in);

}  // namespace sections

// The step's glue between the controller state and the sections: each builds a section's inputs
// from the state and the tick, or applies what it decided. The GPS drive section's spine comes
// first, then the glue of the sections after it, then the glue of the GPS section's parts.
namespace autopilot {

// The GPS drive section's spine: who steers this tick (the driver, the arrival approach, the
// pull-in, the route follower with up to two passes), with its caps, steering output, coach bus
// stop (may end the step), service-stop approaches, indicators and detour watch. It calls the
// neighbours (the frame's refresh, the route follower, the wheel reader, the game reads of the
// pull-in and the own lane, the arrival tracker) and reads the state around its parts.
SectionResult gps_drive(AutopilotState& state, StepContext& ctx);

// ---- longitudinal ----
// Holding and cruise control with the limiter braking (sections::holding_cruise in
// longitudinal_control.hpp): the step builds its inputs from the tick and the state, and applies
// its output: the presses and lines, what the state shares with the status, and throttle, brake,
// pedals_in_charge.
HoldingCruiseInputs holding_cruise_inputs(const AutopilotState& state, const StepContext& ctx);
// Learns the truck's answer to its brakes from the tick's telemetry, and turns the deceleration
// the tick's sections asked for into the brake demand's pedal for this truck.
void brake_for_deceleration(const AutopilotState& state, SectionMemory& memory, StepContext& ctx);
void apply(const LongitudinalOutput& out, AutopilotState& state, StepContext& ctx);
// The parking brake's standstill and moving-off rules run inside holding_cruise, at their points
// of the speed law; the step has no parking-brake section of its own.
// The engine brake and the retarder (engine_brake.hpp): the step builds their inputs, and its
// apply lets go of or renews the held engine brake, has the actuator press, settles the decision
// on what went down and sets ctx.brake (the engine brake) or retarder_owned (the retarder).
sections::EngineBrakeInputs engine_brake_inputs(const AutopilotState& state, const StepContext& ctx);
void apply(const sections::EngineBrakeDecision& decision, AutopilotState& state, StepContext& ctx);
// The coach comfort brake (sections::coach_comfort in coach_comfort.hpp); the step sets ctx.brake
// to it.
sections::CoachComfortInputs coach_comfort_inputs(const AutopilotState& state, const StepContext& ctx);
sections::RetarderInputs retarder_inputs(const AutopilotState& state, const StepContext& ctx);
void apply(const sections::RetarderDecision& decision, AutopilotState& state, StepContext& ctx);
// The heading hold (heading_hold.hpp) while GPS drive is off: its apply writes the lines, switches
// the feature off on a release and sets ctx.heading_hold_steer while it steers.
sections::HeadingHoldInputs heading_hold_inputs(const StepContext& ctx);
void apply(const sections::HeadingHoldOutput& out, AutopilotState& state, StepContext& ctx);

// ---- after the steering output ----
// The inputs of sections::route_overlay: the path the GPS section sampled, the tick's word,
// speeds, cap, steering, light and indicator.
sections::RouteOverlayInputs route_overlay_inputs(const AutopilotState& state, const StepContext& ctx);

// ---- after the axes were written ----
// The strong-braking log line of the longitudinal control (sections::strong_braking_log, GPS
// drive only), written to the log by the step.
StrongBrakingInputs strong_braking_inputs(const StepContext& ctx);
void log_strong_braking(const std::optional<std::string>& line);

// ---- outside the engaged step ----
// The parking-brake securing after a disengage hand-over; run by the tick.
void secure_parking_brake_after_drive(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now);

// Lowers the tick's cap, raises its brake demand and sets its flags as the request asks.
void apply(const sections::SpeedRequest& request, StepContext& ctx);

sections::CoachStopInputs coach_stop_inputs(const AutopilotState& state, const StepContext& ctx);
// The coach bus stop of the tick; may disengage the controller and end the step.
SectionResult coach_bus_stop(AutopilotState& state, StepContext& ctx);
// The fuel and rest stop arrival and approach of the tick, inside the GPS section.
void service_stop_approaches(StepContext& ctx);

sections::DetourWatchInputs detour_watch_inputs(const AutopilotState& state, const StepContext& ctx);
// The blocked-detour watch of the tick; gives the detour up in the service-stop scan.
void watch_blocked_detour(AutopilotState& state, StepContext& ctx);

sections::GpsIndicatorInputs gps_indicator_inputs(const AutopilotState& state, const StepContext& ctx);
// The GPS turn indicators of the tick, carried out and settled.
void gps_turn_indicators(AutopilotState& state, StepContext& ctx);

}  // namespace autopilot
}  // namespace drovara::drive
