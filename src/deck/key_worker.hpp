#pragma once
// The key worker ("ets2-sd-key"): carries out key presses against the shared controller, one
// event at a time in queue order, and answers only with "showOk" or "showAlert".

#include <array>
#include <memory>
#include <string_view>

#include "deck/backend_state.hpp"
#include "deck/deck_events.hpp"

namespace drovara::deck::actions {

inline constexpr std::array<std::string_view, 3> FULL_AUTO_MANUAL_FEATURES = {"heading_hold", "use_cruise_control",
                                                                             "adaptive_speed"};
inline constexpr std::array<std::string_view, 15> FULL_AUTO_ON_FEATURES = {
    "gps_drive",      "gps_lane_changes", "gps_arrival_stop", "speed_control", "speed_limiter",
    "curve_speed",    "npc_follow",       "red_light_stop",   "signal_handbrake", "auto_blinkers",
    "auto_lights",    "auto_engine",      "overspeed_brake",  "driver_override",  "trip_warnings"};
// driver_override is left out: switching everything off leaves it as the user set it.
inline constexpr std::array<std::string_view, 25> FULL_AUTO_OFF_FEATURES = {
    "gps_drive",       "gps_lane_changes", "gps_arrival_stop", "speed_control",  "speed_limiter",
    "curve_speed",     "npc_follow",       "red_light_stop",   "signal_handbrake", "auto_blinkers",
    "auto_lights",     "auto_high_beam",   "auto_engine",      "auto_engine_brake", "auto_retarder",
    "auto_hazards",    "auto_park",        "overspeed_brake",  "adaptive_speed",   "use_cruise_control",
    "heading_hold",    "lane_monitor",     "route_monitor",    "traffic_monitor",  "trip_warnings"};

// How long a marked problem is shown on the key.
inline constexpr auto kProblemMarkedFor = std::chrono::seconds(3);

// One event, with release_lock taken here for all of it.
void handle_key_event(BackendState& state, const plugin::KeyEvent& event);

// Returns once the queue is closed and every event queued before that has been handled.
void key_worker(plugin::KeyQueue& queue, std::shared_ptr<BackendState> state);

// The key error path: warning "{kind}: {error}", then "showAlert" on the context.
void report_key_error(const BackendState& state, std::string_view kind, const std::string& context,
                      const std::string& error);

}  // namespace drovara::deck::actions
