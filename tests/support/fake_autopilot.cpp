/*
 * Plays the autopilot for tests: commands are written down as lines of text and answered from
 * state the test has set, and nothing is driven. A command first goes through record(), which runs
 * the hook, logs the line and returns a refusal if one is set; apart from stop(), state changes
 * only after it succeeds. Plain reads such as status(), camera() and log() are not recorded. One
 * mutex guards the shared state besides the engaged flag and the read counter, and record() is
 * called without holding it, so a command locks once to record and once more to change state.
 */
#include "support/fake_autopilot.hpp"

#include <fmt/format.h>

namespace drovara::testing {
namespace {

using util::Json;

// These overloads fix how arguments look in a recorded line. A missing value reads "none", so a
// test can tell an argument that was not given from one given as false or zero.
std::string text(const std::optional<double>& v) { return v ? util::format_shortest(*v) : "none"; }
std::string text(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "none"; }
std::string text(bool v) { return v ? "true" : "false"; }

// All four controls are listed in a fixed order, the missing ones too: setting only the brake
// starts with "steer=none throttle=none brake=".
std::string controls_text(const drive::AnalogControls& c) {
  return fmt::format("steer={} throttle={} brake={} clutch={}", text(c.steer), text(c.throttle), text(c.brake),
                     text(c.clutch));
}

// Echoes a planner command as its reply. The two optional values become texts, "none" when
// missing, while snooze stays a JSON boolean.
Json planner(const std::optional<bool>& auto_enabled, const std::optional<bool>& manual_armed, bool snooze) {
  return Json{{"auto_enabled", text(auto_enabled)}, {"manual_armed", text(manual_armed)}, {"snooze", snooze}};
}

}  // namespace

FakeAutopilot::FakeAutopilot() = default;

// Hands out a copy made under the lock, so a test can go through it while other threads are still
// recording.
std::vector<std::string> FakeAutopilot::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeAutopilot::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Refuses every call of the operation, whatever its arguments, until allow() is called. A second
// refusal of the same operation replaces the text.
void FakeAutopilot::refuse(const std::string& operation, const std::string& text) {
  std::lock_guard lock(mu_);
  refusals_[operation] = text;
}

// Lifts only what refuse() set. A line refused by refuse_call() stays refused, and an operation
// that was not refused is left as it is.
void FakeAutopilot::allow(const std::string& operation) {
  std::lock_guard lock(mu_);
  refusals_.erase(operation);
}

void FakeAutopilot::set_revision(std::int64_t revision) {
  std::lock_guard lock(mu_);
  revision_ = revision;
}

// These members form the bottom layer of status(): the built-in ones are written over them, so a
// key such as "camera" needs set_status_override() instead.
void FakeAutopilot::set_status_extra(Json extra) {
  std::lock_guard lock(mu_);
  extra_ = std::move(extra);
}

void FakeAutopilot::set_status_override(Json members) {
  std::lock_guard lock(mu_);
  overrides_ = std::move(members);
}

config::Settings FakeAutopilot::live_settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

config::Features FakeAutopilot::live_features() const {
  std::lock_guard lock(mu_);
  return features_;
}

// operation is the key for refusals and line is the text that is logged, arguments included. For
// commands without arguments the callers pass the operation alone.
util::Status FakeAutopilot::record(const std::string& operation, const std::string& line) {
  // The hook runs before the lock is taken and before the line is logged. It may therefore call
  // back into this object or block without holding up other threads, but it does not yet find its
  // own line in calls().
  if (const auto hook = call_hook()) hook(line);
  std::lock_guard lock(mu_);
  // Logged ahead of the refusal checks, so a refused command still shows up in calls().
  calls_.push_back(line);
  // A refusal of the whole operation goes before one of the exact line, and its text is the one
  // returned.
  if (const auto it = refusals_.find(operation); it != refusals_.end()) return util::fail(it->second);
  if (const auto it = call_refusals_.find(line); it != call_refusals_.end()) return util::fail(it->second);
  return {};
}

// Only get_self_improve(), get_rest_stop() and get_fuel_stop() ask for a scripted reply; one set
// for another operation has no effect.
void FakeAutopilot::set_reply(const std::string& operation, Json reply) {
  std::lock_guard lock(mu_);
  replies_[operation] = std::move(reply);
}

std::optional<Json> FakeAutopilot::scripted_reply(const std::string& operation) const {
  std::lock_guard lock(mu_);
  const auto it = replies_.find(operation);
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

void FakeAutopilot::on_call(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

// Returns a copy, so record() can run the hook after the lock is released, even if on_call()
// replaces it meanwhile.
std::function<void(const std::string&)> FakeAutopilot::call_hook() const {
  std::lock_guard lock(mu_);
  return hook_;
}

// Refuses one command with exactly these arguments, written as record() logs it: "hold wipers
// true" is refused while "hold wipers false" still succeeds.
void FakeAutopilot::refuse_call(const std::string& line, const std::string& text) {
  std::lock_guard lock(mu_);
  call_refusals_[line] = text;
}

drive::AutopilotStatus FakeAutopilot::status() {
  // Counted apart from calls(), so reading the status often does not fill the list of commands.
  status_reads_.fetch_add(1);
  std::lock_guard lock(mu_);
  // The status is built in layers: the extra members first, then the built-in ones, then the
  // overrides.
  Json status = extra_;
  status["camera"] = camera_;
  status["engaged"] = engaged_.load();
  status["features"] = config::features_to_map(features_);
  status["settings"] = config::settings_to_json(settings_);
  status["log"] = Json::array({"12:00:00 fake controller"});
  status["session"] = Json{{"game", "eut2"}};
  status["vehicle"] = Json{{"revision", revision_}};
  // An override replaces the member as a whole: one for "session" that lacks "game" leaves no game
  // in the status.
  for (const auto& [key, value] : overrides_.items()) status[key] = value;
  return status;
}

config::Features FakeAutopilot::features() { return live_features(); }
config::Settings FakeAutopilot::settings() { return live_settings(); }
std::vector<std::string> FakeAutopilot::log() { return {"12:00:00 fake controller"}; }

std::uint8_t FakeAutopilot::camera() {
  std::lock_guard lock(mu_);
  return camera_;
}

// There is no result to return here, so a refusal set for "start" goes unseen by the caller; the
// call is logged all the same.
void FakeAutopilot::start() { (void)record("start"); }

void FakeAutopilot::stop() {
  (void)record("stop");
  // Stopping disengages even when "stop" is refused, unlike disengage() and release(), which leave
  // the flag alone on a refusal.
  engaged_.store(false);
}

void FakeAutopilot::disconnect() { (void)record("disconnect"); }

util::Status FakeAutopilot::engage() {
  auto r = record("engage");
  if (r) engaged_.store(true);
  return r;
}

util::Status FakeAutopilot::disengage() {
  auto r = record("disengage");
  if (r) engaged_.store(false);
  return r;
}

util::Status FakeAutopilot::speed_assist() { return record("speed_assist"); }

util::Status FakeAutopilot::select_game(const std::optional<std::string>& game) {
  return record("select_game", "select_game " + game.value_or("none"));
}

util::Status FakeAutopilot::select_vehicle_profile(const std::string& profile) {
  auto r = record("select_vehicle_profile", "select_vehicle_profile " + profile);
  if (r) {
    std::lock_guard lock(mu_);
    // The new revision shows up under "vehicle" in the next status, which is how a reader learns
    // of the change. A refused call does not raise it.
    ++revision_;
  }
  return r;
}

util::Status FakeAutopilot::adjust_set_speed(double delta_kmh) {
  return record("adjust_set_speed", "adjust_set_speed " + util::format_shortest(delta_kmh));
}

util::Status FakeAutopilot::release() {
  auto r = record("release");
  if (r) engaged_.store(false);
  return r;
}

util::Status FakeAutopilot::neutral_controls() { return record("neutral_controls"); }

util::Status FakeAutopilot::set_feature(const std::string& name, bool on) {
  if (auto r = record("set_feature", fmt::format("set_feature {} {}", name, text(on))); !r) return r;
  std::lock_guard lock(mu_);
  // The name is checked only after recording, so a call with an unknown feature is in calls()
  // although it fails and changes nothing.
  if (!config::set_feature_value(features_, name, on)) return util::fail(fmt::format("unknown feature '{}' (valid: ...)", name));
  return {};
}

// Returns the new state, not the old one. The value is read and written under one lock, so of two
// toggles at the same time the second sees the result of the first.
util::Result<bool> FakeAutopilot::toggle_feature(const std::string& name) {
  if (auto r = record("toggle_feature", "toggle_feature " + name); !r) return util::unexpected(r.error());
  std::lock_guard lock(mu_);
  const auto current = config::feature_value(features_, name);
  if (!current) return util::fail(fmt::format("unknown feature '{}'", name));
  config::set_feature_value(features_, name, !*current);
  return !*current;
}

util::Status FakeAutopilot::mark_problem() { return record("mark_problem"); }
util::Status FakeAutopilot::capture_heading() { return record("capture_heading"); }

util::Status FakeAutopilot::toggle_camera() {
  if (auto r = record("toggle_camera"); !r) return r;
  std::lock_guard lock(mu_);
  // Switches between the two presets: 1 becomes 5, and 5 becomes 1.
  camera_ = camera_ == 1 ? 5 : 1;
  return {};
}

util::Status FakeAutopilot::set_camera(std::uint8_t preset) {
  if (auto r = record("set_camera", fmt::format("set_camera {}", preset)); !r) return r;
  // Checked after record(), so a bad preset is logged and a refusal set by the test is returned in
  // place of this message.
  if (preset != 1 && preset != 5) return util::fail("camera preset must be 1 or 5");
  std::lock_guard lock(mu_);
  camera_ = preset;
  return {};
}

util::Status FakeAutopilot::tap(const std::string& name, double duration_s) {
  return record("tap", fmt::format("tap {} {}", name, util::format_shortest(duration_s)));
}

util::Status FakeAutopilot::hold(const std::string& name, bool pressed) {
  return record("hold", fmt::format("hold {} {}", name, text(pressed)));
}

util::Status FakeAutopilot::set_controls(const drive::AnalogControls& controls) {
  return record("set_controls", "set_controls " + controls_text(controls));
}

util::Status FakeAutopilot::update_settings(const Json& settings, std::optional<bool> autosave) {
  // autosave appears only in the logged line, and nothing is saved.
  if (auto r = record("update_settings", fmt::format("update_settings {} autosave={}", util::dump_compact(settings),
                                                     text(autosave)));
      !r) {
    return r;
  }
  // Over the live settings, as the controller applies an update.
  std::lock_guard lock(mu_);
  Json merged = config::settings_to_json(settings_);
  // Members that are not named keep their live values. Settings that are not an object add
  // nothing, so the live settings are read back as they were.
  if (settings.is_object()) merged.update(settings);
  auto read = config::deserialize_settings(merged);
  // Returning before the assignment keeps the old settings whole when the merged ones cannot be
  // read.
  if (!read) return util::fail("invalid settings update: " + read.error().message);
  settings_ = std::move(*read);
  return {};
}

util::Status FakeAutopilot::report_lead(std::optional<double> distance_m, std::optional<double> lead_speed_ms) {
  return record("report_lead", fmt::format("report_lead {} {}", text(distance_m), text(lead_speed_ms)));
}

util::Result<Json> FakeAutopilot::telemetry() {
  if (auto r = record("telemetry"); !r) return util::unexpected(r.error());
  return Json{{"speed_ms", 12.5}};
}

util::Status FakeAutopilot::save_config() { return record("save_config"); }

util::Status FakeAutopilot::client_hold(const std::string& name, bool pressed) {
  return record("client_hold", fmt::format("client_hold {} {}", name, text(pressed)));
}

util::Status FakeAutopilot::client_set_controls(const drive::AnalogControls& controls) {
  return record("client_set_controls", "client_set_controls " + controls_text(controls));
}

util::Result<Json> FakeAutopilot::collision_reload_capture() {
  if (auto r = record("collision_reload_capture"); !r) return util::unexpected(r.error());
  return Json{{"rig", nullptr}, {"scan", {{"objects", 3}}}};
}

util::Result<Json> FakeAutopilot::get_tuning() {
  if (auto r = record("get_tuning"); !r) return util::unexpected(r.error());
  return Json{{"path", "/tmp/tuning.json"}, {"tuning", {{"steer_gain", 1.5}}}};
}

util::Result<Json> FakeAutopilot::update_tuning(const Json& tuning, std::optional<bool> persist) {
  if (auto r = record("update_tuning", fmt::format("update_tuning {} persist={}", util::dump_compact(tuning), text(persist)));
      !r) {
    return util::unexpected(r.error());
  }
  // Lists every key that was sent, whether or not its value differs from before. Nothing is
  // stored, so get_tuning() goes on returning its fixed answer.
  Json changed = Json::array();
  for (const auto& [key, value] : tuning.items()) changed.push_back(key);
  return Json{{"changed", changed}, {"tuning", tuning}};
}

util::Result<Json> FakeAutopilot::reset_tuning(std::optional<bool> persist) {
  if (auto r = record("reset_tuning", "reset_tuning persist=" + text(persist)); !r) return util::unexpected(r.error());
  return Json{{"changed", Json::array()}, {"tuning", {{"steer_gain", 1.0}}}};
}

util::Result<Json> FakeAutopilot::get_self_improve() {
  if (auto r = record("get_self_improve"); !r) return util::unexpected(r.error());
  // The order is the same in the three getters: a refusal first, then the scripted reply, then the
  // fixed default.
  if (auto reply = scripted_reply("get_self_improve")) return *reply;
  return Json{{"enabled", false}};
}

util::Result<Json> FakeAutopilot::set_self_improve(std::optional<bool> enabled, bool reset_history) {
  const std::string line = fmt::format("set_self_improve {} {}", text(enabled), text(reset_history));
  if (auto r = record("set_self_improve", line); !r) return util::unexpected(r.error());
  // A missing enabled is answered as false, though the logged line says "none". reset_history is
  // visible only in that line.
  return Json{{"enabled", enabled.value_or(false)}};
}

util::Result<Json> FakeAutopilot::get_rest_stop() {
  if (auto r = record("get_rest_stop"); !r) return util::unexpected(r.error());
  if (auto reply = scripted_reply("get_rest_stop")) return *reply;
  return Json{{"mode", "idle"}};
}

util::Result<Json> FakeAutopilot::set_rest_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                                bool snooze) {
  const std::string line = fmt::format("set_rest_stop {} {} {}", text(auto_enabled), text(manual_armed), text(snooze));
  if (auto r = record("set_rest_stop", line); !r) return util::unexpected(r.error());
  // The reply repeats the arguments and is not remembered: get_rest_stop() still gives its
  // scripted or default answer afterwards.
  return planner(auto_enabled, manual_armed, snooze);
}

util::Result<Json> FakeAutopilot::get_fuel_stop() {
  if (auto r = record("get_fuel_stop"); !r) return util::unexpected(r.error());
  if (auto reply = scripted_reply("get_fuel_stop")) return *reply;
  // The default mode differs from the "idle" of the rest stop, so a test can tell which of the two
  // planners answered.
  return Json{{"mode", "searching"}};
}

util::Result<Json> FakeAutopilot::set_fuel_stop(std::optional<bool> auto_enabled, std::optional<bool> manual_armed,
                                                bool snooze) {
  const std::string line = fmt::format("set_fuel_stop {} {} {}", text(auto_enabled), text(manual_armed), text(snooze));
  // Recorded under its own operation name, so refusing "set_rest_stop" leaves this command working
  // although both build their reply in the same way.
  if (auto r = record("set_fuel_stop", line); !r) return util::unexpected(r.error());
  return planner(auto_enabled, manual_armed, snooze);
}

}  // namespace drovara::testing
