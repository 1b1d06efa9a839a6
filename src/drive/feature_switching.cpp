// Switching a feature on the running controller.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "drive/autopilot_state.hpp"

namespace drovara::drive {
namespace {

// The order in which the refusal lists the names.
constexpr std::array<std::string_view, 26> kListedFeatureNames = {
    "gps_drive",         "gps_lane_changes", "lane_monitor",      "traffic_monitor", "route_monitor",
    "gps_arrival_stop",  "npc_follow",       "signal_handbrake",  "red_light_stop",  "speed_control",
    "use_cruise_control", "overspeed_brake", "auto_park",         "auto_engine",     "auto_lights",
    "auto_high_beam",    "auto_hazards",     "heading_hold",      "adaptive_speed",  "driver_override",
    "speed_limiter",     "curve_speed",      "auto_retarder",     "auto_engine_brake", "auto_blinkers",
    "trip_warnings"};

}  // namespace

util::Result<bool> AutopilotState::set_feature(std::string_view name, bool on, std::atomic<bool>& /*engaged_flag*/,
                                               double /*t*/) {
  if (!config::feature_value(features, name)) {
    return util::fail(fmt::format("unknown feature '{}' (valid: {})", name, fmt::join(kListedFeatureNames, ", ")));
  }
  config::set_feature_value(features, name, on);
  const bool arms_braking = on && (name == "speed_limiter" || name == "red_light_stop");
  if (arms_braking) red_rearm_required = false;
  return arms_braking;
}

}  // namespace drovara::drive
