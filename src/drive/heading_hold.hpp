#pragma once
// Heading hold: steers to keep the compass heading the truck had when the hold began, damping
// the yaw rate, and lets go (switching the feature off) once the road curves away from it.

#include <optional>

#include "drive/section_output.hpp"

namespace drovara::shm {
struct TelemetrySnapshot;
}

namespace drovara::drive {

struct AutopilotState;

// The heading held, turns; none until a finite heading is captured. Kept in StepState: the GPS
// drive's fallback steers by the same hold, and the status shows whether one is held.
struct HeadingHoldMemory {
  std::optional<double> captured_heading;
  friend bool operator==(const HeadingHoldMemory&, const HeadingHoldMemory&) = default;
};

namespace sections {

struct HeadingHoldInputs {
  bool wanted = false;  // the hold steers this tick
  float heading = 0;    // turns
  float avel_y = 0;     // yaw rate, turns per second
};

struct HeadingHoldOutput {
  std::optional<double> steer;  // none when the hold is not wanted
  bool released = false;        // the road curved away: the feature goes off
  SectionActions actions;       // the capture and release lines
};

// The heading error beyond which the hold lets go, turns (16.2 degrees).
inline constexpr double kHeadingHoldReleaseTurns = 0.045;
// The hold's steering never leaves [-kHeadingHoldSteerLimit, kHeadingHoldSteerLimit].
inline constexpr double kHeadingHoldSteerLimit = 0.3;

// One tick of the hold from the telemetry's heading and yaw rate: captures the heading when none
// is held, releases past kHeadingHoldReleaseTurns, else 7 x error - 1.6 x yaw rate clamped to the
// limit. Anything not finite steers 0 and is never captured, so a bad frame neither jerks the
// wheel nor becomes the heading to hold.
HeadingHoldOutput heading_hold(const HeadingHoldInputs& in, HeadingHoldMemory& memory);

}  // namespace sections

namespace autopilot {

// The hold as the GPS drive's fallback runs it: steers by state.step.heading_hold, writes the
// lines and switches the feature off on a release.
double heading_hold_steer(AutopilotState& state, float heading, float avel_y);

}  // namespace autopilot
}  // namespace drovara::drive
