#pragma once
// The one control interface of the controller. Every user interface (control center, HUD, MCP
// server, Stream Deck backend, the RPC server serving other processes) holds a shared handle to
// an Autopilot and never knows whether the controller lives in this process (LocalAutopilot) or
// behind the loopback socket (RemoteAutopilot).
//
// The 42 operations are declared in their fixed order; the number in front of each is its index.
// All are safe to call from any thread, concurrently. Operations 0 to 8 cannot fail. A failure is
// one line of English text that the user sees as it stands; an operation that fails has changed
// nothing unless its own description says so.
//
// Changes that are saved to config.json (speed_assist, adjust_set_speed, set_feature,
// toggle_feature, and update_settings with autosave) are made live first. When the save then
// fails, the operation fails with "applied but not saved: " and the store's text: the change
// stays in effect for this run and config.json keeps the old values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/features.hpp"
#include "config/settings.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::drive {

// The status snapshot of the controller: one JSON object built anew for every request and owned
// by the caller, the contract between the controller and every user interface (they read its
// members by key; the RPC service passes it on unchanged).
using AutopilotStatus = util::Json;

// The analog demands of set_controls; an absent value leaves that control as it is.
struct AnalogControls {
  std::optional<double> steer;     // [-1, 1], positive steers left
  std::optional<double> throttle;  // [0, 1]
  std::optional<double> brake;     // [0, 1]
  std::optional<double> clutch;    // [0, 1]
};

// The rule of tap (operation 23), the same wherever the controller lives: a press of more than 0
// and at most 10 seconds; NaN and infinities are refused.
inline constexpr double kMaxTapSeconds = 10.0;
inline constexpr std::string_view kTapDurationRefusal = "button tap duration must be finite in (0, 10] seconds";
inline bool tap_duration_allowed(double seconds) { return seconds > 0 && seconds <= kMaxTapSeconds; }

class Autopilot {
 public:
  virtual ~Autopilot() = default;

  /* 0 */ virtual AutopilotStatus status() = 0;
  /* 1 */ virtual bool engaged() = 0;
  /* 2 */ virtual config::Features features() = 0;
  /* 3 */ virtual config::Settings settings() = 0;
  /* 4 */ virtual std::vector<std::string> log() = 0;  // oldest first
  /* 5 */ virtual std::uint8_t camera() = 0;           // 1 interior, 5 hood
  /* 6 */ virtual void start() = 0;
  /* 7 */ virtual void stop() = 0;
  /* 8 */ virtual void disconnect() = 0;
  /* 9 */ virtual util::Status engage() = 0;
  /* 10 */ virtual util::Status disengage() = 0;
  /* 11 */ virtual util::Status speed_assist() = 0;
  /* 12 */ virtual util::Status select_game(const std::optional<std::string>& game) = 0;  // none: automatic
  /* 13 */ virtual util::Status select_vehicle_profile(const std::string& profile) = 0;
  /* 14 */ virtual util::Status adjust_set_speed(double delta_kmh) = 0;
  /* 15 */ virtual util::Status release() = 0;
  /* 16 */ virtual util::Status neutral_controls() = 0;
  /* 17 */ virtual util::Status set_feature(const std::string& name, bool on) = 0;
  /* 18 */ virtual util::Result<bool> toggle_feature(const std::string& name) = 0;  // the new value
  /* 19 */ virtual util::Status mark_problem() = 0;
  /* 20 */ virtual util::Status capture_heading() = 0;
  /* 21 */ virtual util::Status toggle_camera() = 0;
  /* 22 */ virtual util::Status set_camera(std::uint8_t preset) = 0;
  /* 23 */ virtual util::Status tap(const std::string& name, double duration_s) = 0;
  /* 24 */ virtual util::Status hold(const std::string& name, bool pressed) = 0;
  /* 25 */ virtual util::Status set_controls(const AnalogControls& controls) = 0;
  /* 26 */ virtual util::Status update_settings(const util::Json& settings, std::optional<bool> autosave) = 0;
  /* 27 */ virtual util::Status report_lead(std::optional<double> distance_m, std::optional<double> lead_speed_ms) = 0;
  /* 28 */ virtual util::Result<util::Json> telemetry() = 0;
  /* 29 */ virtual util::Status save_config() = 0;
  // 30 and 31: what the local control service calls when it presses buttons or sets the analog
  // controls on behalf of one RPC client; the behaviour of 24 and 25.
  /* 30 */ virtual util::Status client_hold(const std::string& name, bool pressed) = 0;
  /* 31 */ virtual util::Status client_set_controls(const AnalogControls& controls) = 0;
  /* 32 */ virtual util::Result<util::Json> collision_reload_capture() = 0;
  /* 33 */ virtual util::Result<util::Json> get_tuning() = 0;
  /* 34 */ virtual util::Result<util::Json> update_tuning(const util::Json& tuning, std::optional<bool> persist) = 0;
  /* 35 */ virtual util::Result<util::Json> reset_tuning(std::optional<bool> persist) = 0;
  /* 36 */ virtual util::Result<util::Json> get_self_improve() = 0;
  /* 37 */ virtual util::Result<util::Json> set_self_improve(std::optional<bool> enabled, bool reset_history) = 0;
  /* 38 */ virtual util::Result<util::Json> get_rest_stop() = 0;
  /* 39 */ virtual util::Result<util::Json> set_rest_stop(std::optional<bool> auto_enabled,
                                                          std::optional<bool> manual_armed, bool snooze) = 0;
  /* 40 */ virtual util::Result<util::Json> get_fuel_stop() = 0;
  /* 41 */ virtual util::Result<util::Json> set_fuel_stop(std::optional<bool> auto_enabled,
                                                          std::optional<bool> manual_armed, bool snooze) = 0;
};

using AutopilotHandle = std::shared_ptr<Autopilot>;

// The start of the failure text of a change that is live but could not be saved.
inline constexpr std::string_view kAppliedButNotSaved = "applied but not saved: ";

}  // namespace drovara::drive
