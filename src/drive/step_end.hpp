#pragma once
// The end of the control step, after the axes were written: the coach G-meter red report, the
// self-improvement observation and the slow-tick log.

#include "drive/control_step.hpp"
#include "drive/self_improve.hpp"

namespace drovara::drive {

struct AutopilotState;

namespace autopilot {

// Red when the level is 2 or an axis reaches its red limit: marks an incident at the start of
// an episode and logs a warning at most every 2 s while it lasts.
void report_gmeter_red(AutopilotState& state, const StepContext& ctx);

// The tuner's record of this tick.
SelfImproveTick self_improve_observation(const AutopilotState& state, const StepContext& ctx);

// Hands the tick to the tuner and puts a tuning change it asks for live. A change the tuning
// refuses goes back to the tuner (which then does not judge it) and is logged there.
void observe_self_improvement(AutopilotState& state, const StepContext& ctx);
// Puts a tuner's apply action live as observe_self_improvement does, with the tuning.json write
// already served when `served` is given.
void take_applied(AutopilotState& state, const SelfImproveAction& action, const config::TuningWrite* served);
// Completes an apply action whose tuning.json write the loop served: the same log and event lines
// and status as an apply that wrote in place, or the write asked again when the live tuning
// changed in between.
void complete_tuning_write(AutopilotState& state, TuningWriteReply reply);

// A GPS tick of 0.15 s or more is logged, at most once every 0.75 s.
void log_slow_tick(const StepContext& ctx, platform::Clock::Duration total);

}  // namespace autopilot
}  // namespace drovara::drive
