// The control interface's view of the driving parameters: the live tuning, the self-improvement
// tuner and the collision guard's last rig capture.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/logging.hpp"
#include "config/tuning_file.hpp"
#include "drive/collision_json.hpp"
#include "drive/local_autopilot.hpp"
#include "drive/self_improve.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace drovara::drive {
namespace {

// The field names of change lines "<field>: <old> -> <new>".
std::vector<std::string> changed_names(const std::vector<std::string>& changes) {
  std::vector<std::string> names;
  names.reserve(changes.size());
  for (const std::string& line : changes) names.push_back(line.substr(0, line.find(':')));
  return names;
}

// A change refused because tuning.json could not be written (a full disk, a folder gone) is said
// where the driver and the log reader look, not only to the caller; other refusals are the
// caller's input.
void report_tuning_not_saved(AutopilotState& s) {
  if (!s.live_tuning.write_failure) return;
  const std::string line = fmt::format("live tuning not saved: {}", *s.live_tuning.write_failure);
  config::log_warn(autopilot::kLogTarget, "{}", line);
  s.event_log->append(line);  // the warning above is its line in the log
}

// Makes a new tuning the control step's copy and hands the guard its part.
void take_tuning(AutopilotState& s, const config::TuningConfig& tuning) {
  s.tuning = tuning;
  if (s.neighbours.guard_tuning) autopilot::share_guard_tuning(*s.neighbours.guard_tuning, tuning);
}

util::Json tuning_reply(const config::TuningConfig& tuning, const std::vector<std::string>& names) {
  util::Json reply = util::Json::object();
  reply["tuning"] = config::params_to_json(tuning);
  reply["changed"] = names;
  return reply;
}

util::Json self_improve_status(const AutopilotState& s) {
  return s.neighbours.self_improve ? s.neighbours.self_improve->status_json() : util::Json::object();
}

}  // namespace

util::Result<util::Json> LocalAutopilot::collision_reload_capture() {
  std::lock_guard lock(shared_->state_mu);
  const AutopilotState& s = shared_->state;
  return s.neighbours.guard ? s.neighbours.guard->rig_capture_json() : capture::unavailable_capture_json(GuardScanStats{});
}

util::Result<util::Json> LocalAutopilot::get_tuning() {
  const double t = now();
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  s.per_tick_housekeeping(t);  // picks up an edit of tuning.json first
  const std::filesystem::path path = s.live_tuning.path.empty() ? config::tuning_path() : s.live_tuning.path;
  util::Json reply = util::Json::object();
  reply["path"] = util::decode_utf8_lossy(path.string());
  reply["tuning"] = config::params_to_json(s.tuning);
  return reply;
}

util::Result<util::Json> LocalAutopilot::update_tuning(const util::Json& tuning, std::optional<bool> persist) {
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  auto change = config::apply_patch(s.live_tuning, tuning, persist.value_or(true));
  if (!change) {
    report_tuning_not_saved(s);
    return util::fail(change.error().message);
  }
  take_tuning(s, change->tuning);
  const std::vector<std::string> names = changed_names(change->changes);
  if (!names.empty()) {
    // One line in the log for one change: the event goes to the event log alone.
    const std::string joined = fmt::format("{}", fmt::join(names, ", "));
    config::log_info(autopilot::kLogTarget, "Live tuning updated via RPC: {}", joined);
    s.event_log->append(fmt::format("live tuning updated: {}", joined));
  }
  return tuning_reply(s.tuning, names);
}

util::Result<util::Json> LocalAutopilot::reset_tuning(std::optional<bool> persist) {
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  auto change = config::reset_to_defaults(s.live_tuning, persist.value_or(true));
  if (!change) {
    report_tuning_not_saved(s);
    return util::fail(change.error().message);
  }
  take_tuning(s, change->tuning);
  const std::vector<std::string> names = changed_names(change->changes);
  if (!names.empty()) {
    config::log_info(autopilot::kLogTarget, "Live tuning reset via RPC: {}", fmt::join(names, ", "));
    s.event_log->append("live tuning reset to defaults");
  }
  return tuning_reply(s.tuning, names);
}

util::Result<util::Json> LocalAutopilot::get_self_improve() {
  std::lock_guard lock(shared_->state_mu);
  return self_improve_status(shared_->state);
}

util::Result<util::Json> LocalAutopilot::set_self_improve(std::optional<bool> enabled, bool reset_history) {
  std::lock_guard lock(shared_->state_mu);
  AutopilotState& s = shared_->state;
  if (!s.neighbours.self_improve) return self_improve_status(s);
  if (enabled) {
    // Switching off during a trial puts the previous value back live.
    SelfImprove::Switch switched = s.neighbours.self_improve->set_enabled(*enabled, s.live_tuning);
    if (switched.restored) take_tuning(s, switched.restored->tuning);
    autopilot::push_event(s.event_log, *enabled ? "recursive self-improve ON" : "recursive self-improve OFF");
  }
  if (reset_history) {
    if (auto restored = s.neighbours.self_improve->reset(s.live_tuning)) take_tuning(s, restored->tuning);
    autopilot::push_event(s.event_log, "recursive self-improve history reset");
  }
  return self_improve_status(s);
}

}  // namespace drovara::drive
