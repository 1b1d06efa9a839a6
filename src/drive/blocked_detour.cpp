// The watch over a service detour that cannot get on: a detour held back at a junction for 4 s
// is given up, its stop is kept off the detour planner for a while, and the truck carries on along
// its main route.

#include <array>
#include <cmath>
#include <string_view>

#include "drive/autopilot_state.hpp"
#include "drive/gps_section.hpp"
#include "drive/red_light_hold.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"
#include "gps/route_gap.hpp"

namespace drovara::drive {
namespace sections {
namespace {

constexpr double kAbandonAfterS = 4.0;
constexpr double kDecayPerS = 2.0;  // free driving undoes held-back time twice as fast
constexpr double kCrawlSpeedMs = 0.8;

constexpr std::array<std::string_view, 5> kHeldBackWords = {"WAIT MATCH", "WAIT ROUTE", "CHECK LANE", "NO ROUTE",
                                                             "NO LANE"};
constexpr std::array<std::string_view, 3> kHeldBackReasons = {"junction_approach", "wait_match_slowdown",
                                                              "no_lane_safety"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

bool held_back(const DetourWatchInputs& in) {
  const bool crawling = std::fabs(in.v) < kCrawlSpeedMs && in.cap_reason && one_of(*in.cap_reason, kHeldBackReasons);
  if (!one_of(in.gps_status, kHeldBackWords) && !crawling) return false;
  return !in.stop_requested && !in.holding && !in.waits_legitimately;
}

}  // namespace

DetourWatchOutput abandon_blocked_detour(const DetourWatchInputs& in) {
  DetourWatchOutput out;
  if (!in.detour) return out;
  if (held_back(in)) {
    out.blocked_s = in.blocked_s + in.dt;
  } else {
    out.blocked_s = std::max(0.0, in.blocked_s - kDecayPerS * in.dt);
  }
  // Ticks of 0.05 s add up to a hair under 4 s after 80 of them.
  if (out.blocked_s >= kAbandonAfterS - 1e-9) {
    out.give_up = true;
    out.blocked_s = 0;
    out.actions.announce("DETOUR afbrudt (rute blokeret ved kryds) \u2014 forts\u00e6tter p\u00e5 hovedruten");
  }
  return out;
}

}  // namespace sections

namespace autopilot {
namespace {

constexpr double kBlockStopForS = 180.0;
constexpr double kSearchAgainS = 30.0;  // past the search interval, so the next search is due at once

void give_up_detour(AutopilotState& state, double now) {
  world::ServiceStopScan& scan = state.service_stop_plans.service_stop_scan;
  const world::ServiceDetour detour = *scan.detour;
  scan.detour.reset();
  scan.detour_route.reset();
  gps::route_gap::forget_cached_route(state.step.gps_section.route_cache);
  state.gps.reset();
  state.step.gps_section.steering.transient_hold.reset();
  state.step.gps_section.steering.standby_hold.reset();
  scan.rejected_stops[detour.target.item] = now + kBlockStopForS;
  if (detour.for_rest) scan.last_stop_scan = now - kSearchAgainS;
}

}  // namespace

sections::DetourWatchInputs detour_watch_inputs(const AutopilotState& state, const StepContext& ctx) {
  sections::DetourWatchInputs in;
  in.detour = state.service_stop_plans.service_stop_scan.detour.has_value();
  in.blocked_s = state.service_stop_plans.service_stop_scan.detour_blocked_s;
  in.dt = ctx.dt;
  in.v = ctx.v;
  in.gps_status = ctx.gps_tick ? ctx.gps_tick->status : state.gps.status;
  in.cap_reason = ctx.cap_reason;
  in.stop_requested = ctx.flags.stop_requested;
  in.holding = state.decisions.holding;
  // Waiting at a red light or behind a confirmed obstacle is no sign of a blocked route.
  in.waits_legitimately = red_hold_holding(state.step.red_light_hold.state) ||
                          (state.decisions.route_static_obstacle && state.decisions.route_static_obstacle->outcome == ScanOutcome::Blocked);
  return in;
}

void watch_blocked_detour(AutopilotState& state, StepContext& ctx) {
  const sections::DetourWatchOutput out = sections::abandon_blocked_detour(detour_watch_inputs(state, ctx));
  state.service_stop_plans.service_stop_scan.detour_blocked_s = out.blocked_s;
  if (out.give_up) give_up_detour(state, ctx.now);
  (void)actuate(state, ctx.now, out.actions);
  // The last of the section's parts: its record of the tick ends with it.
  ctx.gps_tick = nullptr;
}

}  // namespace autopilot
}  // namespace drovara::drive
