/*
 * Builds the complete status object from one StatusInputs record. status_json first works out the
 * derived values, such as the alert phase, the curve cap, the braking flags and a bounded copy of
 * the log, and then fills in the members through the helpers. It reads no clock: ages and the
 * alert are measured against in.t, so they all refer to the same moment. The pointers in the
 * inputs may be null, but those that are set must stay valid during the call.
 */
#include "drive/status_snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "config/tuning_file.hpp"
#include "drive/assistance_status.hpp"
#include "drive/collision_json.hpp"
#include "drive/driving_helpers.hpp"
#include "drive/status_limits.hpp"
#include "util/utf8.hpp"
#include "util/plane_math.hpp"

namespace drovara::drive::autopilot {
namespace {

// The alert's full length. auto_disengage_alert derives the elapsed time from it, so it has to
// match the span used when alert_until is set.
constexpr double kAlertS = 5.0;
// Below this yaw rate (rad/s) the truck counts as going straight: no curve speed.
constexpr double kStraightYawRad = 0.022;

double round_one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

// Truncation toward zero that saturates at the 64-bit range; NaN gives 0.
std::int64_t saturating_trunc(double v) {
  if (std::isnan(v)) return 0;
  // Converting a double outside the 64-bit range is undefined, so both ends are caught first. The
  // literal rounds up to 2^63 as a double, one above INT64_MAX, which is why equality saturates
  // too.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// True only when a frame exists, no release was pressed, the hold state is 2 to 4 and the truck
// itself reports its parking brake set.
bool red_handbrake_held(const StatusInputs& in) {
  if (in.last_frame == nullptr || in.red_release_pressed) return false;
  if (in.red_hold_state < 2 || in.red_hold_state > 4) return false;
  const auto bit = shm::truck_flag_bit("parking_brake");
  // An unknown flag name gives no bit and so false. Were the bit 3, flags of 8 would shift down to
  // 1 and read as set.
  return bit && ((in.last_frame->truck_flags >> *bit) & 1u) != 0;
}

util::Json vehicle_json(const StatusInputs& in) {
  util::Json j = util::Json::object();
  j["profile"] = in.vehicle_is_car ? "car" : "truck";
  j["vehicle_id"] = bounded_text(in.vehicle_id.value_or(""), status_limits::kShortText);
  // An identity with an empty id counts as unbound, just like no identity.
  j["bound"] = in.vehicle_id.has_value() && !in.vehicle_id->empty();
  j["source"] = bounded_text(in.profile_source, status_limits::kShortText);
  j["revision"] = in.vehicle_revision;
  return j;
}

util::Json assistance_json(const StatusInputs& in) {
  // The link's error text ends up in the message; it is bounded like every outside text.
  const std::string last_error = bounded_text(in.last_error, status_limits::kMessageText);
  AssistanceInputs a;
  a.state_id = in.state_id;
  a.last_error = last_error;
  a.engaged = in.engaged;
  a.holding = in.holding;
  a.red_rearm_required = in.red_rearm_required;
  a.suspension_holds_control = in.suspension_holds_control;
  // Pointers into the inputs, used only until the status is turned into JSON in this function.
  a.unavailable_features = &in.unavailable_features;
  a.features = &in.features;
  return assistance_status(a).to_json();
}

std::string tuning_path_text(const StatusInputs& in) {
  const std::filesystem::path path =
      in.tuning_file && !in.tuning_file->empty() ? *in.tuning_file : config::tuning_path();
  return bounded_text(util::path_text(path), status_limits::kPathText);
}

// Gives readers an object in every case: null, or any value of another type, becomes {}.
util::Json object_or_empty(const util::Json& value) { return value.is_object() ? value : util::Json::object(); }

// null while no stopped vehicle is braked for out of sight.
util::Json stopped_vehicle_lost_json(const StoppedVehicleLost& lost, double t) {
  util::Json j = util::Json::object();
  j["id"] = bounded_text(lost.id, status_limits::kShortText);
  j["seconds_since_seen"] = util::json_number(round_one_decimal(t - lost.last_seen_at));
  return j;
}

}  // namespace

// Gives the alert and its blink phase from the time left alone, so each reader asking at the same
// t gets the same phase.
AlertPhase auto_disengage_alert(double alert_until, double t) {
  double r = alert_until - t;
  // NaN fails every comparison, so it needs its own test; it counts as no time left.
  if (std::isnan(r) || r < 0) r = 0;
  if (r <= 0) return {};
  // On for the first quarter second, then alternating every 0.25 s.
  const std::int64_t n = saturating_trunc((kAlertS - r) * 4.0);
  return {true, n % 2 == 0};
}

// The speed cap for bends in m/s, infinity when there is none. Switching curve speed off hides the
// GPS cap as well.
double curve_cap_ms(const StatusInputs& in) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (!in.features.curve_speed) return kInf;
  const double gps_cap = in.engaged && in.features.gps_drive ? in.gps_speed_cap_ms : kInf;
  // The yaw rate is in turns per second, so 2 pi makes it rad/s: 0.05 turns/s is about 0.314
  // rad/s.
  const double k = std::abs(static_cast<double>(static_cast<float>(in.yaw_rate))) * 2.0 * std::numbers::pi;
  // Lateral acceleration is speed times yaw rate, so the allowance divided by the rate is a speed:
  // 3.0 / 0.314 is about 9.5 m/s, or 34.4 km/h. The threshold also keeps the divisor away from
  // zero.
  double curve = k < kStraightYawRad ? kInf : in.curve_allowance / k;
  // A coach keeps its own low curve speed; every other vehicle is never slowed below the minimum.
  if (!in.is_coach) curve = util::max_ignoring_nan(curve, in.settings.curve_min_kmh / 3.6);
  return util::min_ignoring_nan(curve, gps_cap);
}

// Rounds after the conversion, so the km/h value has one decimal: 27.78 m/s gives 100.0.
util::Json rounded_kmh(double speed_ms) { return util::json_number(round_one_decimal(speed_ms * 3.6)); }

std::vector<std::string> active_commands(const StatusInputs& in) {
  std::vector<std::string> commands;
  if (in.engaged) {
    // Steering is signed, so its size is compared; the pedals are tested from zero upwards. The
    // small thresholds keep near-zero outputs from being listed as commands.
    if (std::abs(in.prev_steering_cmd) > 0.005) commands.emplace_back("Steering");
    if (in.newest_throttle_output && *in.newest_throttle_output > 0.01) commands.emplace_back("Throttle");
    if (in.newest_brake_output && *in.newest_brake_output > 0.01) commands.emplace_back("Service brake");
  } else if (in.independent_braking_active) {
    // Independent braking is named only while disengaged, and red wins when both causes are set.
    commands.emplace_back(in.red_braking ? "Independent RED STOP braking" : "Independent limiter braking");
  }
  return commands;
}

util::Json status_json(const StatusInputs& in) {
  // Derived values and the log copy first, then the members; the map sorts the keys anyway.
  const AlertPhase alert = auto_disengage_alert(in.auto_disengage_alert_until, in.t);
  const double cap = curve_cap_ms(in);
  util::Json lead = nullptr;
  // A report exactly as old as the timeout still counts, the same edge at which speed_target stops
  // following the lead. An older one shows as null.
  if (in.lead_distance_m && in.t - in.lead_reported_at <= in.settings.acc_feed_timeout_s) {
    lead = util::json_number(round_one_decimal(*in.lead_distance_m));
  }
  const bool limiter_braking = in.step_limiter_braking || (in.independent_braking_active && in.limiter_braking);
  // Two ways to brake for red: the independent braking, or the engaged step, which must have red
  // as its traffic source and a brake output above zero.
  const bool red_braking = (in.independent_braking_active && in.red_braking) ||
                           (in.engaged && in.traffic_source == "red_light_stop" && in.newest_brake_output &&
                            *in.newest_brake_output > 0);
  const bool handbrake_held = red_handbrake_held(in);
  std::vector<std::string> log_lines;
  // Without a log the member is an empty array.
  if (in.event_log != nullptr) log_lines = in.event_log->newest(status_limits::kLogLines);
  // Shortens the copies only; the event log keeps its full lines.
  for (std::string& line : log_lines) line = bounded_text(line, status_limits::kMessageText);

  // Gates the crossing, obstacle, preview and overlay members, so a record still held in the state
  // is not shown once GPS driving has ended.
  const bool gps_driving = in.engaged && in.features.gps_drive;

  util::Json j = util::Json::object();
  j["auto_disengage_alert"] = alert.alert;
  j["auto_disengage_flash"] = alert.flash;
  j["vehicle"] = vehicle_json(in);
  j["assistance"] = assistance_json(in);
  util::Json session = object_or_empty(in.plugin_info);
  // Added to a copy of the plugin's object, where it replaces a member of the same name.
  if (in.selected_game) session["selected_game"] = bounded_text(*in.selected_game, status_limits::kShortText);
  j["session"] = std::move(session);
  j["engaged"] = in.engaged;
  j["camera"] = static_cast<unsigned>(in.camera_preset);
  j["settings"] = settings_status_json(in.settings);
  j["mode"] = bounded_text(in.speed_source, status_limits::kShortText);
  j["holding"] = in.holding;
  // No target is null and not 0, which would read as a wish to stand still. It is shown while
  // disengaged too, unlike the reason below.
  j["target_kmh"] = in.speed_target_ms ? rounded_kmh(*in.speed_target_ms) : util::Json(nullptr);
  j["target_reason"] = in.engaged ? optional_text(in.target_reason, status_limits::kShortText) : util::Json(nullptr);
  j["arrived"] = in.arrived;
  // The switch alone is not enough: a heading must have been captured and the feature must not be
  // listed as unavailable.
  j["heading_hold_active"] =
      in.features.heading_hold && in.captured_heading.has_value() && !list_contains(in.unavailable_features, "heading_hold");
  // JSON has no infinity, so no cap is written as null.
  j["curve_cap_kmh"] = std::isfinite(cap) ? rounded_kmh(cap) : util::Json(nullptr);
  j["lead_distance_m"] = std::move(lead);
  j["limiter_braking"] = limiter_braking;
  j["red_handbrake_held"] = handbrake_held;
  j["gps_drive_state"] = bounded_text(in.gps_status, status_limits::kShortText);
  j["gps_crossing"] = gps_driving && in.crossing != nullptr ? crossing_json(*in.crossing) : util::Json(nullptr);
  j["gps_static_obstacle"] = gps_driving && in.static_obstacle != nullptr
                                 ? guard::verdict_json(guard::clone_scan_record(*in.static_obstacle))
                                 : util::Json(nullptr);
  j["gps_preview_geometry"] =
      gps_driving && in.preview != nullptr ? route_preview_json(*in.preview) : util::Json(nullptr);
  j["gps_lane_reason"] = bounded_text(in.gps_lane_reason, status_limits::kVerdictText);
  j["steering_handover"] = false;
  j["stopped_vehicle_lost"] = in.stopped_vehicle_lost ? stopped_vehicle_lost_json(*in.stopped_vehicle_lost, in.t)
                                                      : util::Json(nullptr);
  util::Json interventions = object_or_empty(in.journal_status);
  // Joins the journal's own members in one object, replacing any "commands" already there.
  interventions["commands"] = strings_to_json_array(active_commands(in));
  j["interventions"] = std::move(interventions);
  j["red_rearm_required"] = in.red_rearm_required;
  j["traffic_source"] = optional_text(in.traffic_source, status_limits::kShortText);
  j["red_braking"] = red_braking;
  j["features"] = features_status_json(in.features);
  j["tuning_path"] = tuning_path_text(in);
  j["self_improve"] = object_or_empty(in.self_improve);
  j["rest_stop"] = object_or_empty(in.rest_stop);
  j["fuel_stop"] = object_or_empty(in.fuel_stop);
  j["log"] = strings_to_json_array(log_lines);
  j["overlay"] = gps_driving && in.overlay != nullptr ? route_overlay_json(*in.overlay) : util::Json(nullptr);
  return j;
}

}  // namespace drovara::drive::autopilot
