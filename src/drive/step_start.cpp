/*
 * Prepares a control step from a telemetry frame: it bounds the time step, keeps the steering
 * wheelbase matched to the current rig, turns off features the frame cannot support and tells
 * coaches from other trucks. File access is split from the step through StepState. sync_rig leaves
 * a request there, take_file_work moves it out, serve_file_work reads the file without touching
 * the state, and hand_in_replies stores the answer for the next sync_rig. is_coach depends on the
 * wheelbase that sync_rig stored.
 */
#include "drive/step_start.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>
#include <utility>

#include "config/deferred_save.hpp"
#include "config/logging.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/event_log.hpp"
#include "drive/step_end.hpp"
#include "shm/rig.hpp"

namespace drovara::drive::autopilot {
namespace {

// Lies below the 4.8 m limit in is_coach, so a rig whose wheelbase is not yet known can count as a
// coach only by its model id.
constexpr double kDefaultWheelbaseM = 4.0;
constexpr double kRigRetryS = 1.0;

// The features that act only through game buttons.
constexpr std::array<std::string_view, 9> kButtonFeatures = {
    "use_cruise_control", "auto_park",         "auto_engine",       "auto_lights",   "auto_high_beam",
    "auto_hazards",       "auto_retarder",     "auto_engine_brake", "auto_blinkers",
};

struct ChannelRule {
  std::string_view feature;
  std::array<std::string_view, 3> channels;  // empty names are unused slots
};

// The telemetry each feature needs; a feature without a row needs nothing from the game.
constexpr std::array<ChannelRule, 12> kChannelRules = {{
    {"auto_park", {"parking_brake", "", ""}},
    {"curve_speed", {"avel_y", "", ""}},
    {"auto_engine", {"engine_enabled", "electric_enabled", ""}},
    {"auto_lights", {"light_low_beam", "", ""}},
    {"heading_hold", {"heading", "avel_y", ""}},
    {"auto_hazards", {"hazard_warning", "input_brake", ""}},
    {"auto_retarder", {"retarder_level", "", ""}},
    {"auto_blinkers", {"avel_y", "light_lblinker", "light_rblinker"}},
    {"trip_warnings", {"fuel_range_km", "nav_distance_m", "rest_stop_min"}},
    {"auto_high_beam", {"light_high_beam", "light_low_beam", "game_time_min"}},
    {"auto_engine_brake", {"motor_brake", "", ""}},
    {"use_cruise_control", {"cruise_control_ms", "", ""}},
}};

// Every named channel of the feature's row must be available: auto_engine fails when
// electric_enabled is missing even if engine_enabled is there. Unused slots pass.
bool channels_present(std::string_view feature, const shm::TelemetrySnapshot& frame) {
  for (const ChannelRule& rule : kChannelRules) {
    if (rule.feature != feature) continue;
    return std::all_of(rule.channels.begin(), rule.channels.end(), [&](std::string_view channel) {
      return channel.empty() || shm::telemetry_field_available(frame, channel);
    });
  }
  return true;
}

// Entries must be lower case, because is_coach searches for them in a lower-cased id.
constexpr std::array<std::string_view, 9> kCoachModelWords = {
    "9700", "coach", "bus", "tourrider", "lion_coach", "irizar", "setra", "travego", "tourismo",
};

}  // namespace

double step_dt(std::optional<double> prev_tick_at, double now) {
  if (!prev_tick_at) return 0.05;
  const double dt = now - *prev_tick_at;
  // Tested before the clamp, which would pass a NaN through. A clock that stepped back gives 0.01,
  // and a 3 s pause gives 0.25.
  if (!std::isfinite(dt)) return 0.01;
  return std::clamp(dt, 0.01, 0.25);
}

void sync_rig(AutopilotState& state, const shm::TelemetrySnapshot& frame, double now) {
  StepState& s = state.step;
  s.rig_read.reset();
  // Taken out before the early return below, so a reply is looked at by one step only and cannot
  // linger while the frame has no rig.
  std::optional<RigReadReply> reply = std::exchange(s.rig_reply, std::nullopt);
  if (frame.game_process_id == 0 || (frame.capabilities & shm::kCapRigMetadata) == 0 || frame.session_id == 0) {
    s.steer_wheelbase_m = kDefaultWheelbaseM;
    s.steer_trailer_axle_m = 0;
    s.rig_key.reset();
    return;
  }
  RigKey key{frame.game_id, frame.session_id, frame.game_process_id, frame.rig_metadata_seq, frame.truck_id};
  // A reply for another identity is stale: the frame moved on while the file was read.
  if (reply && reply->key == key && s.rig_key != key) {
    // Only the wheelbase decides whether the read succeeded. A missing trailer distance becomes 0,
    // which also clears the previous trailer's value.
    if (reply->wheelbase_m) {
      s.steer_wheelbase_m = *reply->wheelbase_m;
      s.steer_trailer_axle_m = reply->trailer_axle_m.value_or(0.0);
      s.rig_key = key;
      s.rig_retry_at = 0;
      config::log_info(kLogTarget, "Vehicle kinematics synced: truck_id={} steer_wheelbase_m={:.4f} trailer_axle_m={:.4f}",
                       frame.truck_id, s.steer_wheelbase_m, s.steer_trailer_axle_m);
      return;
    }
    // Counted from the asking: a read asked at 10.0 s that fails allows the next one from 11.0 s,
    // however late its reply came.
    s.rig_retry_at = reply->asked_at + kRigRetryS;
  }
  if (s.rig_key == key) return;
  // The old key stays stored until a reply for the new rig is accepted, so the retry wait holds
  // back only a truck with no stored key.
  if (s.rig_key) {
    // Another rig: its wheelbase is unknown until its file is read, and the file is wanted now.
    s.steer_wheelbase_m = kDefaultWheelbaseM;
    s.steer_trailer_axle_m = 0;
    s.rig_retry_at = 0;
  }
  if (now < s.rig_retry_at) return;
  // The request owns a copy of the frame, so it can be served after the state lock is released.
  s.rig_read = RigReadRequest{std::move(key), frame, now};
}

// Key and asking time are echoed so that sync_rig can reject a stale reply and time the retry. A
// failed load leaves both distances empty.
RigReadReply serve_rig_read(const RigReadRequest& request) {
  RigReadReply reply{request.key, request.asked_at, std::nullopt, std::nullopt};
  if (auto metadata = shm::rig::load_rig_metadata(request.frame)) {
    reply.wheelbase_m = shm::rig::truck_wheelbase(metadata);
    reply.trailer_axle_m = shm::rig::trailer_axle_distance(metadata);
  }
  return reply;
}

// The exchanges empty the state's slots, so each request is served once. The savers are shared
// instead, and the copied pointers keep them alive while the lock is released.
StepFileWork take_file_work(AutopilotState& state) {
  StepFileWork work;
  work.rig_read = std::exchange(state.step.rig_read, std::nullopt);
  work.tuning_poll = std::exchange(state.step.tuning_poll, std::nullopt);
  work.tuning_write = std::exchange(state.step.tuning_write, std::nullopt);
  if (state.neighbours.self_improve && state.neighbours.self_improve->files() && state.neighbours.self_improve->files()->pending()) {
    work.self_improve_files = state.neighbours.self_improve->files();
  }
  if (state.game_input.journal.files && state.game_input.journal.files->pending()) work.journal_save = state.game_input.journal.files;
  if (state.config_saves && state.config_saves->pending()) work.config_save = state.config_saves;
  return work;
}

StepFileReplies serve_file_work(const StepFileWork& work) {
  StepFileReplies replies;
  if (work.rig_read) replies.rig_read = serve_rig_read(*work.rig_read);
  if (work.tuning_poll) replies.tuning_poll = TuningPollReply{*work.tuning_poll, config::read_poll(*work.tuning_poll)};
  if (const auto& w = work.tuning_write) {
    replies.tuning_write = TuningWriteReply{w->action, w->record, config::write_tuning_record(w->path, w->record)};
  }
  if (work.self_improve_files) work.self_improve_files->serve();
  if (work.journal_save) work.journal_save->serve();
  // Never behind a save an operation is running on its own thread: a config.json that hangs
  // must not stop the loop. The ask stays for a later cycle.
  if (work.config_save) work.config_save->serve_unless_busy();
  return replies;
}

void hand_in_replies(AutopilotState& state, StepFileReplies replies) {
  // The guard keeps a batch without a rig read from wiping a reply that sync_rig has not taken
  // yet.
  if (replies.rig_read) state.step.rig_reply = std::move(replies.rig_read);
  if (replies.tuning_poll) state.take_tuning_reload(replies.tuning_poll->poll, replies.tuning_poll->read);
  if (replies.tuning_write) complete_tuning_write(state, std::move(*replies.tuning_write));
}

std::vector<std::string> gate_features(config::Features& features, const shm::TelemetrySnapshot& frame) {
  const bool buttons = (frame.capabilities & shm::kCapInputButtons) != 0;
  std::vector<std::string> off;
  for (std::string_view name : config::feature_names()) {
    // A name without a value counts as off, so it is neither changed nor reported.
    if (!config::feature_value(features, name).value_or(false)) continue;
    const bool needs_buttons =
        std::find(kButtonFeatures.begin(), kButtonFeatures.end(), name) != kButtonFeatures.end();
    // A button feature has to pass both tests: without the button capability auto_park goes off
    // even when parking_brake is available.
    if ((needs_buttons && !buttons) || !channels_present(name, frame)) {
      config::set_feature_value(features, name, false);
      off.emplace_back(name);
    }
  }
  return off;
}

bool is_coach(const AutopilotState& state, const shm::TelemetrySnapshot& frame) {
  if (shm::truck_flag(frame, "trailer_connected")) return false;
  // A rig this long between its axles is a coach whatever its model is called.
  if (state.step.steer_wheelbase_m > 4.8) return true;
  std::string model = frame.truck_id;
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  std::transform(model.begin(), model.end(), model.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A word matches anywhere in the id, so one containing "MyBus" is lower-cased and found by
  // "bus".
  return std::any_of(kCoachModelWords.begin(), kCoachModelWords.end(),
                     [&](std::string_view word) { return model.find(word) != std::string::npos; });
}

}  // namespace drovara::drive::autopilot
