#pragma once
// The 26 on/off switches of the autopilot and its displays. Every part of the system names a
// switch by the names below, compared byte for byte.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "util/json_fwd.hpp"

namespace drovara::config {

// Record order is the index order of the switch table. The member defaults are the truck
// profile's, which is also the record's plain default.
struct Features {
  bool speed_control = true;
  bool use_cruise_control = true;
  bool overspeed_brake = true;
  bool auto_park = true;
  bool auto_engine = true;
  bool auto_lights = true;
  bool auto_high_beam = true;
  bool auto_hazards = true;
  bool heading_hold = false;
  bool gps_drive = false;
  bool gps_lane_changes = false;
  bool lane_monitor = false;
  bool traffic_monitor = false;
  bool route_monitor = false;
  bool gps_arrival_stop = false;
  bool npc_follow = false;
  bool red_light_stop = false;
  bool signal_handbrake = true;
  bool adaptive_speed = false;
  bool driver_override = true;
  bool speed_limiter = false;
  bool curve_speed = true;
  bool auto_retarder = true;
  bool auto_engine_brake = false;
  bool auto_blinkers = false;
  bool trip_warnings = true;

  friend bool operator==(const Features&, const Features&) = default;
};

inline constexpr std::size_t kFeatureCount = 26;

// The switch names in record order.
const std::array<std::string_view, kFeatureCount>& feature_names();

Features truck_default_features();
// The truck default without the retarder and the trip warnings.
Features car_default_features();

// The named switch; nothing for a name that is not one of the 26.
std::optional<bool> feature_value(const Features& features, std::string_view name);
// Sets the named switch; false (and nothing changed) for an unknown name.
bool set_feature_value(Features& features, std::string_view name, bool value);

// Exactly the 26 names with their switches as booleans (a key-sorted object).
util::Json features_to_map(const Features& features);

// The one-line help text of a switch; "" for an unknown name.
std::string_view feature_help_text(std::string_view name);

}  // namespace drovara::config
