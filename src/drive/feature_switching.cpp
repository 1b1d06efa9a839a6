// Switching one feature on the running controller, with what each switch does to a controller
// that is driving or braking on its behalf.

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

bool is_braking_feature(std::string_view name) { return name == "speed_limiter" || name == "red_light_stop"; }

}  // namespace

util::Result<FeatureSwitch> AutopilotState::set_feature(std::string_view name, bool on,
                                                        std::atomic<bool>& engaged_flag, double t) {
  const std::optional<bool> before = config::feature_value(features, name);
  if (!before) {
    return util::fail(fmt::format("unknown feature '{}' (valid: {})", name, fmt::join(kListedFeatureNames, ", ")));
  }

  if (!on) {
    if (name == "gps_drive" && *before && engagement.engaged) {
      // The route drive ends: hand the truck over as a user disengage would.
      if (auto frame = link->read_telemetry()) {
        disengage_handover(*frame, t, engaged_flag);
      } else {
        disengage(engaged_flag, false, t);
      }
    } else if (name == "auto_blinkers") {
      release_blinkers();
    } else if (name == "auto_engine_brake") {
      if (game_input.held_inputs.erase("motorbrake") != 0) (void)link->set_button("motorbrake", false);
      config::interventions::request_release(game_input.journal, "engine_brake");
      step.engine_brake_since.reset();
    }
  }

  config::set_feature_value(features, name, on);

  FeatureSwitch result;
  if (is_braking_feature(name)) {
    if (on) {
      engagement.red_rearm_required = false;
      result.start_loop = true;
    } else if (!features.speed_limiter && !features.red_light_stop && braking.independent_braking_active) {
      braking.independent_braking = IndependentBrakingMemory{};
      braking.independent_braking_active = false;
      link->release_control();
    }
  } else if (name == "heading_hold") {
    step.heading_hold = HeadingHoldMemory{};  // heading hold captures the heading anew on its next use
  }

  autopilot::push_event(event_log, fmt::format("{} {}", name, on ? "ON" : "OFF"));
  result.config_save = ask_config_save_now();
  return result;
}

}  // namespace drovara::drive
