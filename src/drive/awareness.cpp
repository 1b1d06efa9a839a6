// The tick's picture of the traffic around the truck, asked for only when the tick can use it.
// Before it is asked the telemetry is read again: a game that paused or changed session in the
// meantime ends the step without axes.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {

SectionResult awareness(AutopilotState& state, StepContext& ctx) {
  const config::Features& f = ctx.features;
  const bool wanted = f.red_light_stop || (ctx.speed_control_active && (f.npc_follow || f.gps_arrival_stop || f.gps_drive));
  const bool reversing = ctx.v < -0.2 || ctx.frame.gear_displayed < 0;
  if (!wanted || reversing) {
    state.step.coach_gmeter.reset();
    return SectionResult::go_on();
  }
  const auto refreshed = state.refresh_frame(ctx.frame, ctx.engaged, ctx.now);
  if (!refreshed) return SectionResult::end({}, false);

  const auto started = ctx.clock->steady_now();
  if (f.red_light_stop && state.traffic) ctx.light = state.traffic->light_ahead(*refreshed);
  ctx.timings.traffic += ctx.clock->steady_now() - started;
  state.step.coach_gmeter = ctx.gmeter;
  return SectionResult::go_on();
}

}  // namespace drovara::drive::sections
