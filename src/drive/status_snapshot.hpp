#pragma once
// The status snapshot: one JSON object with 36 members that describes the whole controller at
// one instant, built from what the controller state holds (StatusInputs) under the state lock.
// Every user interface reads it by key; its text form (members in byte order of their keys) is
// one RPC line and is kept below that line's limit.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/features.hpp"
#include "config/settings.hpp"
#include "drive/event_log.hpp"
#include "drive/neighbours.hpp"
#include "drive/status_objects.hpp"
#include "drive/stop_source_memory.hpp"
#include "shm/snapshot.hpp"
#include "util/json.hpp"  // the embedded objects are held by value

namespace drovara::drive {

// Everything the snapshot reads of the controller state at loop time `t`. Pointers are borrowed
// for the build only; a null pointer means the state holds no such record.
struct StatusInputs {
  double t = 0;  // loop time of the snapshot

  // engagement
  bool engaged = false;
  bool red_rearm_required = false;
  double auto_disengage_alert_until = 0;

  // live configuration
  config::Features features;
  config::Settings settings;

  // vehicle binding
  bool vehicle_is_car = false;
  std::optional<std::string> vehicle_id;  // of the stored identity; none without one
  std::string profile_source = "default";
  std::uint64_t vehicle_revision = 0;
  std::uint8_t camera_preset = 1;

  // assistance status
  std::string state_id = "disconnected";
  std::string last_error;
  bool suspension_holds_control = false;
  std::vector<std::string> unavailable_features;

  // kept by the control step
  std::string speed_source = "off";
  bool holding = false;
  bool arrived = false;
  std::optional<double> speed_target_ms;
  std::optional<std::string> target_reason;
  std::optional<std::string> traffic_source;
  std::optional<double> captured_heading;
  double yaw_rate = 0;  // filtered, turns per second
  double curve_allowance = 0;  // m/s²
  double gps_speed_cap_ms = std::numeric_limits<double>::infinity();
  bool step_limiter_braking = false;
  double prev_steering_cmd = 0;
  std::optional<double> newest_throttle_output;  // newest of the recent throttle outputs
  std::optional<double> newest_brake_output;     // newest of the recent brake outputs
  std::string gps_status = "ARMED";
  std::string gps_lane_reason;
  std::optional<StoppedVehicleLost> stopped_vehicle_lost;  // braked for while out of sight
  const CrossingResult* crossing = nullptr;
  const CollisionVerdict* static_obstacle = nullptr;
  const RoutePreview* preview = nullptr;
  const RouteOverlay* overlay = nullptr;

  // lead report of the control interface
  std::optional<double> lead_distance_m;
  double lead_reported_at = 0;

  // independent braking and the red-light hold
  bool independent_braking_active = false;
  bool red_braking = false;
  bool limiter_braking = false;
  std::uint8_t red_hold_state = 0;
  bool red_release_pressed = false;

  // the last telemetry frame and the coach test of it (false without a frame)
  const shm::TelemetrySnapshot* last_frame = nullptr;
  bool is_coach = false;

  // embedded objects of other parts of the controller
  util::Json plugin_info;     // plug-in information of the adopted session; null before the first
  // The game the link was told to serve ("eut2" or "ats"); none: it chooses itself. Reported as
  // "session" → "selected_game" so a window can show the choice.
  std::optional<std::string> selected_game;
  util::Json journal_status;  // interventions::status_json
  util::Json self_improve;    // SelfImprove::status_json
  util::Json rest_stop;       // rest_stop::status_json
  util::Json fuel_stop;       // fuel_stop::status_json
  std::optional<std::filesystem::path> tuning_file;  // the live tuning's file, when known
  const EventLog* event_log = nullptr;
};

namespace autopilot {

// The snapshot. Pure: reads the inputs (and the event log under its own lock) and never fails.
util::Json status_json(const StatusInputs& in);

// The pieces of the snapshot that are computed rather than copied.
struct AlertPhase {
  bool alert = false;
  bool flash = false;
};
AlertPhase auto_disengage_alert(double alert_until, double t);
// The curve cap in m/s (+infinity when none), as the speed target applies it.
double curve_cap_ms(const StatusInputs& in);
// km/h with one decimal, halves away from zero; null when not finite.
util::Json rounded_kmh(double speed_ms);
// What the autopilot commands right now: "Steering", "Throttle", "Service brake",
// "Independent limiter braking", "Independent RED STOP braking".
std::vector<std::string> active_commands(const StatusInputs& in);

}  // namespace autopilot
}  // namespace drovara::drive

namespace drovara::drive::autopilot {
// What the snapshot reads of the controller state at loop time t; the caller holds the state
// lock for as long as the inputs are used (they borrow the state's records).
StatusInputs status_inputs(const AutopilotState& state, double t);
// The snapshot of the state at loop time t, with the state lock held.
util::Json state_status_json(const AutopilotState& state, double t);
}  // namespace drovara::drive::autopilot
