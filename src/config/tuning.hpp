#pragma once
// The 36 live driving parameters of tuning.json, their defaults (the member initialisers, the one
// source of every default), their inclusive ranges, the clamp into range and the two JSON
// conversions. Unit suffixes: _s seconds, _m metres, _ms metres per second, _ratio a fraction of a
// speed, _scale and _gain dimensionless factors. The record is a flat value: copying allocates
// nothing and a new live record replaces the old one in one assignment.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::config {

struct TuningConfig {
  double steer_deadband = 0.008;
  double lookahead_scale = 1.0;
  double feedback_gain_scale = 1.0;
  double steer_tau_s = 0.1;
  double steer_max_rate_low = 1.65;
  double steer_max_rate_high = 1.3;
  double lane_departure_lat_m = 1.35;
  double lane_departure_long_wb_lat_m = 1.65;
  double lane_departure_coach_turn_m = 2.45;
  double resume_recenter_grace_s = 3.0;
  std::uint8_t max_relaxation_tier = 2;  // 0 Strict, 1 Moderate, 2 Relaxed
  bool road_seam_fallback = true;
  double signal_hold_normal_s = 2.2;
  double signal_hold_medium_s = 0.7;
  double signal_hold_urgent_s = 0.2;
  double merge_relax_room_m = 75.0;
  double merge_relax_wait_s = 1.5;
  double unconfirmed_merge_room_m = 90.0;
  double unconfirmed_merge_wait_s = 1.0;
  double late_merge_escape_m = 16.0;
  double open_road_wait_floor_ratio = 0.68;
  double open_road_wait_floor_min_ms = 6.5;
  double horizon_seam_min_cap_ms = 2.2;
  double horizon_seam_speed_floor_ratio = 0.85;
  double horizon_seam_max_brake = 0.15;
  double curve_brake_gain = 0.15;
  double recenter_brake_gain = 0.15;
  double truck_curve_lat_scale = 1.0;
  double coach_curve_lat_scale = 1.0;
  double support_slope_cos2 = 0.82;
  double wheel_extension_max_m = 0.26;
  double native_support_clearance_m = 0.12;
  double coach_block_confirm_fast_s = 0.75;
  double brake_resume_delay_s = 0.6;
  double transient_gap_hold_s = 0.45;
  double extended_standby_hold_s = 2.5;

  friend bool operator==(const TuningConfig&, const TuningConfig&) = default;
};

// One double field with its inclusive bounds.
struct TuningDoubleField {
  std::string_view key;
  double TuningConfig::*member;
  double min;
  double max;
};

// The 34 double fields in record order.
inline constexpr std::array<TuningDoubleField, 34> kTuningDoubleFields = {{
    {"steer_deadband", &TuningConfig::steer_deadband, 0.0, 0.08},
    {"lookahead_scale", &TuningConfig::lookahead_scale, 0.5, 2.0},
    {"feedback_gain_scale", &TuningConfig::feedback_gain_scale, 0.3, 2.5},
    {"steer_tau_s", &TuningConfig::steer_tau_s, 0.03, 0.4},
    {"steer_max_rate_low", &TuningConfig::steer_max_rate_low, 0.4, 4.0},
    {"steer_max_rate_high", &TuningConfig::steer_max_rate_high, 0.3, 3.5},
    {"lane_departure_lat_m", &TuningConfig::lane_departure_lat_m, 0.8, 3.5},
    {"lane_departure_long_wb_lat_m", &TuningConfig::lane_departure_long_wb_lat_m, 1.0, 3.5},
    {"lane_departure_coach_turn_m", &TuningConfig::lane_departure_coach_turn_m, 1.4, 4.0},
    {"resume_recenter_grace_s", &TuningConfig::resume_recenter_grace_s, 0.0, 10.0},
    {"signal_hold_normal_s", &TuningConfig::signal_hold_normal_s, 0.1, 6.0},
    {"signal_hold_medium_s", &TuningConfig::signal_hold_medium_s, 0.05, 4.0},
    {"signal_hold_urgent_s", &TuningConfig::signal_hold_urgent_s, 0.05, 2.0},
    {"merge_relax_room_m", &TuningConfig::merge_relax_room_m, 15.0, 250.0},
    {"merge_relax_wait_s", &TuningConfig::merge_relax_wait_s, 0.2, 10.0},
    {"unconfirmed_merge_room_m", &TuningConfig::unconfirmed_merge_room_m, 20.0, 250.0},
    {"unconfirmed_merge_wait_s", &TuningConfig::unconfirmed_merge_wait_s, 0.1, 10.0},
    {"late_merge_escape_m", &TuningConfig::late_merge_escape_m, 8.0, 22.0},
    {"open_road_wait_floor_ratio", &TuningConfig::open_road_wait_floor_ratio, 0.0, 1.0},
    {"open_road_wait_floor_min_ms", &TuningConfig::open_road_wait_floor_min_ms, 0.0, 20.0},
    {"horizon_seam_min_cap_ms", &TuningConfig::horizon_seam_min_cap_ms, 0.0, 30.0},
    {"horizon_seam_speed_floor_ratio", &TuningConfig::horizon_seam_speed_floor_ratio, 0.0, 1.0},
    {"horizon_seam_max_brake", &TuningConfig::horizon_seam_max_brake, 0.0, 0.6},
    {"curve_brake_gain", &TuningConfig::curve_brake_gain, 0.02, 0.5},
    {"recenter_brake_gain", &TuningConfig::recenter_brake_gain, 0.0, 0.5},
    {"truck_curve_lat_scale", &TuningConfig::truck_curve_lat_scale, 0.75, 1.15},
    {"coach_curve_lat_scale", &TuningConfig::coach_curve_lat_scale, 0.95, 1.75},
    {"support_slope_cos2", &TuningConfig::support_slope_cos2, 0.5, 0.99},
    {"wheel_extension_max_m", &TuningConfig::wheel_extension_max_m, 0.05, 0.5},
    {"native_support_clearance_m", &TuningConfig::native_support_clearance_m, 0.03, 0.3},
    {"coach_block_confirm_fast_s", &TuningConfig::coach_block_confirm_fast_s, 0.1, 2.0},
    {"brake_resume_delay_s", &TuningConfig::brake_resume_delay_s, 0.1, 5.0},
    {"transient_gap_hold_s", &TuningConfig::transient_gap_hold_s, 0.1, 2.0},
    {"extended_standby_hold_s", &TuningConfig::extended_standby_hold_s, 0.5, 8.0},
}};

inline constexpr std::uint8_t kMaxRelaxationTier = 2;
inline constexpr std::size_t kTuningFieldCount = 36;

// The 36 field names in record order.
const std::array<std::string_view, kTuningFieldCount>& tuning_field_names();

// The in-range copy: a NaN or infinite double becomes its default, any other double is held to
// its bounds, the tier to at most 2. Never fails.
TuningConfig clamp_tuning(const TuningConfig& tuning);

// Reads the members that name fields (others are skipped unread), visiting keys in ascending
// order; the first member of the wrong kind fails with the JSON reader's type error. Applies no
// range: callers clamp.
util::Result<TuningConfig> deserialize_tuning(const util::Json& object);

// One member per field: doubles as numbers (null when not finite), the tier as an integer, the
// fallback switch as a boolean.
util::Json params_to_json(const TuningConfig& tuning);

}  // namespace drovara::config
