/*
 * Ties each switch name to its bool in Features through one constant table, so lookup, update,
 * listing and JSON export all work from the same rows. A call by name scans the table for a row,
 * then applies that row's member pointer to the caller's record. The table also holds the car
 * defaults and help texts, while the truck defaults come from the member initializers of Features.
 * Nothing here changes after initialization, so the calls need no particular order.
 */
#include "config/features.hpp"

#include "util/json.hpp"

namespace drovara::config {
namespace {

struct FeatureInfo {
  std::string_view name;
  // A member pointer is not bound to a record, so one table serves whichever Features the caller
  // passes.
  bool Features::*field;
  // The truck value is not stored here but in the member's initializer, so a default meant for
  // both profiles has to be changed in both places.
  bool car_default;
  std::string_view help;
};

// Rows follow the member order of Features, because feature_names() hands out this order. The
// array size rejects a surplus row at compile time but not a missing one: the last entry would
// then have a null `field`, which car_default_features() and features_to_map() use without a test.
// Add the member, the row and the new count together.
constexpr std::array<FeatureInfo, kFeatureCount> kFeatureTable = {{
    {"speed_control", &Features::speed_control, true, "Speed control (legal limit or explicit set speed)"},
    {"use_cruise_control", &Features::use_cruise_control, true, "Hold speed with in-game cruise control"},
    {"overspeed_brake", &Features::overspeed_brake, true, "Brake when over the target speed"},
    {"auto_park", &Features::auto_park, true, "Parking brake when the autopilot holds a standstill"},
    {"auto_engine", &Features::auto_engine, true, "Start engine / release parking brake"},
    {"auto_lights", &Features::auto_lights, true, "Headlights on (always, like EU daytime rules)"},
    {"auto_high_beam", &Features::auto_high_beam, true,
     "High beam at night while moving - drives fitted roof/front auxiliary lights to full (the game has no direct "
     "aux switch)"},
    {"auto_hazards", &Features::auto_hazards, true, "Hazards on emergency braking (pedal floored)"},
    {"heading_hold", &Features::heading_hold, false, "Heading hold (straight roads only)"},
    {"gps_drive", &Features::gps_drive, false, "Steer along the active GPS route"},
    {"gps_lane_changes", &Features::gps_lane_changes, false, "Allow GPS-directed lane changes on matching roads"},
    {"lane_monitor", &Features::lane_monitor, false, "Show current lane and its signal"},
    {"traffic_monitor", &Features::traffic_monitor, false, "Show nearby AI traffic"},
    {"route_monitor", &Features::route_monitor, false, "Show active GPS destination"},
    {"gps_arrival_stop", &Features::gps_arrival_stop, false, "Slow and stop at GPS route end (speed control)"},
    {"npc_follow", &Features::npc_follow, false, "Follow same-lane AI traffic (speed control)"},
    {"red_light_stop", &Features::red_light_stop, false,
     "Brake for red lights and closed level crossings on your path, including manual driving"},
    {"signal_handbrake", &Features::signal_handbrake, true, "Use the handbrake at RED STOP standstills"},
    {"adaptive_speed", &Features::adaptive_speed, false,
     "Adaptive speed to vehicle ahead (throttle mode while following; needs a lead feed)"},
    {"driver_override", &Features::driver_override, true, "Yield when you brake (tap throttle to resume)"},
    {"speed_limiter", &Features::speed_limiter, false,
     "Hard speed limiter - never above limiter_kmh, even downhill, even when YOU drive"},
    {"curve_speed", &Features::curve_speed, true, "Slow down through curves (comfort lateral g)"},
    {"auto_retarder", &Features::auto_retarder, false, "Hold speed downhill with the retarder, not the service brakes"},
    {"auto_engine_brake", &Features::auto_engine_brake, false,
     "Use the engine brake during planned slowing; OFF releases only Drovara's input"},
    {"auto_blinkers", &Features::auto_blinkers, false, "Signal turns and lane changes automatically"},
    {"trip_warnings", &Features::trip_warnings, false, "Warn when fuel won't last the route / rest is due before arrival"},
}};

// The result points into the static table, so it stays valid; null means an unknown name, and
// callers test for it before using `field`.
const FeatureInfo* find(std::string_view name) {
  for (const FeatureInfo& info : kFeatureTable) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

}  // namespace

const std::array<std::string_view, kFeatureCount>& feature_names() {
  // Built once, on the first call; later calls return the same array, whose views refer to string
  // literals.
  static const auto names = [] {
    std::array<std::string_view, kFeatureCount> out{};
    for (std::size_t i = 0; i < kFeatureCount; ++i) out[i] = kFeatureTable[i].name;
    return out;
  }();
  return names;
}

Features truck_default_features() { return Features{}; }

Features car_default_features() {
  Features out;
  // Each row overwrites its member, so the truck values do not survive: auto_retarder and
  // trip_warnings start true in `out` and end false.
  for (const FeatureInfo& info : kFeatureTable) out.*info.field = info.car_default;
  return out;
}

std::optional<bool> feature_value(const Features& features, std::string_view name) {
  const FeatureInfo* info = find(name);
  // An empty optional keeps an unknown name distinct from a switch that is off.
  if (info == nullptr) return std::nullopt;
  return features.*info->field;
}

bool set_feature_value(Features& features, std::string_view name, bool value) {
  const FeatureInfo* info = find(name);
  if (info == nullptr) return false;
  features.*info->field = value;
  return true;
}

util::Json features_to_map(const Features& features) {
  util::Json out = util::Json::object();
  for (const FeatureInfo& info : kFeatureTable) out[std::string(info.name)] = features.*info.field;
  return out;
}

std::string_view feature_help_text(std::string_view name) {
  const FeatureInfo* info = find(name);
  return info == nullptr ? std::string_view{} : info->help;
}

}  // namespace drovara::config
