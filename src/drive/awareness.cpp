// The tick's picture of the traffic around the truck, asked for only when the tick can use it.
// Before it is asked the telemetry is read again: a game that paused or changed session in the
// meantime ends the step without axes.

#include "drive/autopilot_state.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive {

namespace sections {

std::optional<TrafficRequest> traffic_request(const config::Features& f, bool speed_control_active, double v,
                                              std::int32_t gear_displayed) {
  // Whenever the autopilot holds the speed the vehicles ahead are read: traffic standing or much
  // slower in the truck's path slows and stops it whether or not it follows moving traffic.
  const bool wanted = f.red_light_stop || speed_control_active;
  const bool reversing = v < -0.2 || gear_displayed < 0;
  if (!wanted || reversing) return std::nullopt;
  TrafficRequest r;
  r.gps_route = f.gps_drive;
  r.follow = speed_control_active;
  r.red_light = f.red_light_stop;
  r.arrival = f.gps_arrival_stop && speed_control_active;
  r.gps_traffic = f.gps_drive && speed_control_active;
  return r;
}

}  // namespace sections

namespace autopilot {
namespace {

// A tick that does not track the destination forgets it.
void forget_arrival(AutopilotState& state) {
  if (state.arrival) state.arrival->reset();
  state.step.arrival = ArrivalFlags{};
}

}  // namespace

SectionResult read_traffic(AutopilotState& state, StepContext& ctx) {
  const config::Features& f = ctx.features;
  const std::optional<TrafficRequest> request =
      sections::traffic_request(f, ctx.speed_control_active, ctx.v, ctx.frame.gear_displayed);
  if (!request) {
    state.step.coach_gmeter.reset();
    forget_arrival(state);
    return SectionResult::go_on();
  }
  const auto refreshed = state.refresh_frame(ctx.frame, ctx.engaged, ctx.now);
  if (!refreshed) return SectionResult::end({}, false);

  const auto started = ctx.clock->steady_now();
  if (state.neighbours.traffic) ctx.traffic = state.neighbours.traffic->traffic_snapshot(*refreshed, *request);
  ctx.timings.traffic += ctx.clock->steady_now() - started;
  ctx.traffic_asked = true;
  if (ctx.traffic.g_meter.source != 2) ctx.gmeter = ctx.traffic.g_meter;  // 2: nothing was read
  state.step.coach_gmeter = ctx.gmeter;
  if (f.gps_arrival_stop && ctx.speed_control_active) {
    // The tracker may correct the destination's remaining distance for the rest of the step.
    if (state.arrival) {
      state.arrival->track(*refreshed, ctx.traffic, ctx.now);
      const ArrivalReport report = state.arrival->report();
      state.step.arrival = ArrivalFlags{report.arriving, report.arrived};
    }
  } else {
    forget_arrival(state);
  }
  if (f.red_light_stop && ctx.traffic.lane_view) ctx.light = ctx.traffic.lane_view->light_ahead;
  return SectionResult::go_on();
}

}  // namespace autopilot
}  // namespace drovara::drive
