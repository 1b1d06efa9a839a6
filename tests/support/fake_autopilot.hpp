#pragma once
// An in-memory stand-in for the controller: records every operation it is asked to run as one
// line of text, keeps a small live state (engagement, camera, settings, features, vehicle
// revision) so that status replies change as a real controller's would, and lets a test script
// a refusal for any operation.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drive/autopilot.hpp"
#include "util/json.hpp"

namespace drovara::testing {

class FakeAutopilot final : public drive::Autopilot {
 public:
  FakeAutopilot();

  // The calls in order, e.g. "engage", "tap horn 0.15", "select_game none",
  // "set_controls steer=0.5 throttle=none brake=none clutch=none",
  // "update_settings {\"loop_hz\":30.0} autosave=none". status() and engaged() are not recorded.
  std::vector<std::string> calls() const;
  void clear_calls();
  // Every later call of `operation` (its name as in calls()) fails with `text`.
  void refuse(const std::string& operation, const std::string& text);
  // Only the call recorded as exactly `line` (e.g. "set_feature npc_follow true") fails with `text`.
  void refuse_call(const std::string& line, const std::string& text);
  // Ends a refusal: `operation` succeeds again.
  void allow(const std::string& operation);
  void set_engaged(bool engaged) { engaged_.store(engaged); }
  void set_revision(std::int64_t revision);
  // Members merged into every status object (for example "collision").
  void set_status_extra(util::Json extra);
  // Members that replace the built ones in every status object (for example "session").
  void set_status_override(util::Json members);
  config::Settings live_settings() const;
  config::Features live_features() const;
  int status_reads() const { return status_reads_.load(); }
  // What get_rest_stop, get_fuel_stop or get_self_improve (the operation's name) answer from
  // here on, in place of their built reply.
  void set_reply(const std::string& operation, util::Json reply);
  // Runs with each call's line (as in calls()) before the call is recorded; the fake's own
  // methods may be called from it.
  void on_call(std::function<void(const std::string& line)> hook);

  drive::AutopilotStatus status() override;
  bool engaged() override { return engaged_.load(); }
  config::Features features() override;
  config::Settings settings() override;
  std::vector<std::string> log() override;
  std::uint8_t camera() override;
  void start() override;
  void stop() override;
  void disconnect() override;
  util::Status engage() override;
  util::Status disengage() override;
  util::Status speed_assist() override;
  util::Status select_game(const std::optional<std::string>& game) override;
  util::Status select_vehicle_profile(const std::string& profile) override;
  util::Status adjust_set_speed(double delta_kmh) override;
  util::Status release() override;
  util::Status neutral_controls() override;
  util::Status set_feature(const std::string& name, bool on) override;
  util::Result<bool> toggle_feature(const std::string& name) override;
  util::Status mark_problem() override;
  util::Status capture_heading() override;
  util::Status toggle_camera() override;
  util::Status set_camera(std::uint8_t preset) override;
  util::Status tap(const std::string& name, double duration_s) override;
  util::Status hold(const std::string& name, bool pressed) override;
  util::Status set_controls(const drive::AnalogControls& controls) override;
  util::Status update_settings(const util::Json& settings, std::optional<bool> autosave) override;
  util::Status report_lead(std::optional<double> distance_m, std::optional<double> lead_speed_ms) override;
  util::Result<util::Json> telemetry() override;
  util::Status save_config() override;
  util::Status client_hold(const std::string& name, bool pressed) override;
  util::Status client_set_controls(const drive::AnalogControls& controls) override;
  util::Result<util::Json> collision_reload_capture() override;
  util::Result<util::Json> get_tuning() override;
  util::Result<util::Json> update_tuning(const util::Json& tuning, std::optional<bool> persist) override;
  util::Result<util::Json> reset_tuning(std::optional<bool> persist) override;
  util::Result<util::Json> get_self_improve() override;
  util::Result<util::Json> set_self_improve(std::optional<bool> enabled, bool reset_history) override;
  util::Result<util::Json> get_rest_stop() override;
  util::Result<util::Json> set_rest_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                         bool snooze) override;
  util::Result<util::Json> get_fuel_stop() override;
  util::Result<util::Json> set_fuel_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                         bool snooze) override;

 private:
  // Records `line` under `operation` and returns the scripted refusal, if any. Takes mu_.
  util::Status record(const std::string& operation, const std::string& line);
  util::Status record(const std::string& operation) { return record(operation, operation); }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> refusals_;
  std::map<std::string, std::string> call_refusals_;
  std::atomic<bool> engaged_{false};
  std::atomic<int> status_reads_{0};
  std::uint8_t camera_ = 1;
  std::int64_t revision_ = 1;
  config::Settings settings_;
  config::Features features_;
  util::Json extra_ = util::Json::object();
  util::Json overrides_ = util::Json::object();
  std::map<std::string, util::Json> replies_;
  std::optional<util::Json> scripted_reply(const std::string& operation) const;
  std::function<void(const std::string&)> hook_;
  std::function<void(const std::string&)> call_hook() const;
};

}  // namespace drovara::testing
