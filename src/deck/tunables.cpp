/*
 * Keeps one fixed table of adjustable settings, grouped by the feature they belong to, and answers
 * lookups by walking it in order. Some keys stand in two groups, such as queue_gap_m, so their
 * limits must be changed in both places to stay equal.
 */
#include "deck/tunables.hpp"

#include <algorithm>

namespace drovara::deck::actions {

const std::vector<TunableGroup>& tunable_groups() {
  static const std::vector<TunableGroup> groups = {
      {"npc_follow",
       {{"acc_time_gap_s", "Moving follow gap (seconds)", 1.0, 4.0, 0.5},
        {"queue_gap_m", "Stopped bumper gap (metres)", 2.0, 10.0, 1.0}}},
      {"red_light_stop",
       {{"queue_gap_m", "Stopped queue bumper gap (metres)", 2.0, 10.0, 1.0},
        {"red_brake_distance_m", "Start braking at 30 mph (metres)", 28.0, 80.0, 1.0}}},
      {"speed_control",
       {{"manual_speed_kmh", "Set speed (km/h)", 1.0, 200.0, 1.0},
        {"min_cruise_kmh", "Min cruise speed (km/h)", 20.0, 60.0, 5.0}}},
      {"use_cruise_control",
       {{"min_cruise_kmh", "Min cruise speed (km/h)", 20.0, 60.0, 5.0},
        {"cruise_step_kmh", "Cruise step (km/h)", 1.0, 10.0, 1.0}}},
      {"adaptive_speed",
       {{"acc_time_gap_s", "Follow gap (s)", 1.0, 4.0, 0.5},
        {"acc_min_gap_m", "Min gap (m)", 5.0, 50.0, 5.0},
        {"acc_feed_timeout_s", "Feed timeout (s)", 0.5, 10.0, 0.5}}},
      {"auto_hazards",
       {{"hazard_brake_threshold", "At brake pedal >= ", 0.5, 1.0, 0.05},
        {"hazard_duration_s", "Duration (s)", 1.0, 30.0, 1.0}}},
      {"speed_limiter", {{"limiter_kmh", "Hard cap (km/h)", 20.0, 150.0, 5.0}}},
      {"curve_speed",
       {{"curve_lat_accel", "Cornering g (m/s\u00b2)", 0.5, 6.0, 0.1},
        {"curve_min_kmh", "Speed floor (km/h)", 10.0, 60.0, 5.0}}},
      {"auto_blinkers",
       {{"blinker_yaw_degs", "Signal at turn rate >= (deg/s)", 2.0, 25.0, 1.0},
        {"blinker_delay_s", "After turning this long (s)", 0.1, 3.0, 0.1}}},
  };
  return groups;
}

// Each key once, in the order of its first row. The table's 18 rows give 15 keys, because
// acc_time_gap_s, queue_gap_m and min_cruise_kmh each appear twice. The views point into the
// static table.
std::vector<std::string_view> tunable_keys() {
  std::vector<std::string_view> keys;
  for (const TunableGroup& group : tunable_groups()) {
    for (const TunableRow& row : group.rows) {
      if (std::find(keys.begin(), keys.end(), row.key) == keys.end()) keys.push_back(row.key);
    }
  }
  return keys;
}

// The first row with the key decides, whichever group it is in: "acc_min_gap_m" gives 5 and 50. An
// unknown key gives nothing, so callers must handle the empty result.
std::optional<std::pair<double, double>> tunable_limits(std::string_view key) {
  for (const TunableGroup& group : tunable_groups()) {
    for (const TunableRow& row : group.rows) {
      if (row.key == key) return std::pair{row.min, row.max};
    }
  }
  return std::nullopt;
}

}  // namespace drovara::deck::actions
