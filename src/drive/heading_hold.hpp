#pragma once
// Heading hold: steers to keep the compass heading the truck had when the hold began, damping
// the yaw rate, and lets go (switching the feature off) once the road curves away from it.

namespace drovara::drive {

struct AutopilotState;

namespace autopilot {

// The heading error beyond which the hold lets go, turns (16.2 degrees).
inline constexpr double kHeadingHoldReleaseTurns = 0.045;
// The hold's steering never leaves [-kHeadingHoldSteerLimit, kHeadingHoldSteerLimit].
inline constexpr double kHeadingHoldSteerLimit = 0.3;

// One tick of the hold from the telemetry's heading (turns) and yaw rate (turns per second):
// captures the heading when none is held, releases past kHeadingHoldReleaseTurns, else
// 7 x error - 1.6 x yaw rate clamped to the limit. Anything not finite steers 0 and is never
// captured, so a bad frame neither jerks the wheel nor becomes the heading to hold.
double heading_hold_steer(AutopilotState& state, float heading, float avel_y);

}  // namespace autopilot
}  // namespace drovara::drive
