// The watch over a service detour that cannot get on: a detour held back at a junction for 4 s
// is given up, its stop is kept off the detour planner for a while, and the truck carries on along
// its main route.

#include <array>
#include <cmath>
#include <string_view>

#include "drive/autopilot_state.hpp"
#include "drive/gps_section.hpp"
#include "gps/route_gap.hpp"
#include "drive/section_actions.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {
namespace {

constexpr double kAbandonAfterS = 4.0;
constexpr double kDecayPerS = 2.0;  // free driving undoes held-back time twice as fast
constexpr double kCrawlSpeedMs = 0.8;
constexpr double kBlockStopForS = 180.0;
constexpr double kSearchAgainS = 30.0;  // past the search interval, so the next search is due at once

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

// Waiting at a red light or behind a confirmed obstacle is no sign of a blocked route.
bool waits_legitimately(const AutopilotState& state) {
  if (autopilot::red_hold_holding(state.step.red_light_hold.state)) return true;
  return state.route_static_obstacle && state.route_static_obstacle->outcome == ScanOutcome::Blocked;
}

bool held_back(const AutopilotState& state, const StepContext& ctx) {
  const std::string& status = ctx.gps_tick ? ctx.gps_tick->status : state.gps.status;
  const bool crawling = std::fabs(ctx.v) < kCrawlSpeedMs && ctx.cap_reason && one_of(*ctx.cap_reason, kHeldBackReasons);
  if (!one_of(status, kHeldBackWords) && !crawling) return false;
  return !ctx.flags.stop_requested && !state.holding && !waits_legitimately(state);
}

void give_up_detour(AutopilotState& state, double now) {
  world::ServiceStopScan& scan = state.service_stop_scan;
  const world::ServiceDetour detour = *scan.detour;
  scan.detour.reset();
  scan.detour_route.reset();
  gps::route_gap::forget_cached_route(state.gps_section.route_cache);
  state.gps.reset();
  state.gps_section.transient_hold.reset();
  state.gps_section.standby_hold.reset();
  scan.detour_blocked_s = 0;
  scan.rejected_stops[detour.target.item] = now + kBlockStopForS;
  if (detour.for_rest) scan.last_stop_scan = now - kSearchAgainS;
  autopilot::announce(state, "DETOUR afbrudt (rute blokeret ved kryds) \u2014 forts\u00e6tter p\u00e5 hovedruten");
}

}  // namespace

void abandon_blocked_detour(AutopilotState& state, StepContext& ctx) {
  world::ServiceStopScan& scan = state.service_stop_scan;
  if (!scan.detour) {
    scan.detour_blocked_s = 0;
  } else {
    if (held_back(state, ctx)) {
      scan.detour_blocked_s += ctx.dt;
    } else {
      scan.detour_blocked_s = std::max(0.0, scan.detour_blocked_s - kDecayPerS * ctx.dt);
    }
    // Ticks of 0.05 s add up to a hair under 4 s after 80 of them.
    if (scan.detour_blocked_s >= kAbandonAfterS - 1e-9) give_up_detour(state, ctx.now);
  }
  // The last of the section's parts: its record of the tick ends with it.
  ctx.gps_tick = nullptr;
}

}  // namespace drovara::drive::sections
