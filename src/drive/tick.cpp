// One cycle of the controller on a fresh telemetry frame: trace sample, game and session
// follow-up, availability checks, due button releases, then the engaged control step or the
// helpers that run while the driver drives.

#include <cmath>
#include <memory>
#include <thread>
#include <utility>

#include "drive/autopilot_state.hpp"
#include "drive/collision_json.hpp"
#include "util/json.hpp"

namespace drovara::drive {
namespace {

util::Json number_or_null(double v) { return std::isfinite(v) ? util::Json(v) : util::Json(nullptr); }
util::Json optional_number(const std::optional<double>& v) { return v ? number_or_null(*v) : util::Json(nullptr); }


util::Json trace_sample(const AutopilotState& s, const shm::TelemetrySnapshot& f, double t) {
  util::Json j = util::Json::object();
  j["time"] = number_or_null(t);
  j["engaged"] = s.engagement.engaged;
  j["state"] = s.gps.status;
  j["vehicle"] = s.identification.vehicle_profile == config::VehicleProfile::car ? "car" : "truck";
  j["obstacle"] = guard::verdict_json(s.decisions.last_obstacle);
  j["steering"] = nullptr;  // the control step's steering trace, once it keeps one
  j["frame"] = f.frame;
  j["speed_ms"] = number_or_null(f.speed_ms);
  j["pos_x"] = number_or_null(f.pos_x);
  j["pos_y"] = number_or_null(f.pos_y);
  j["pos_z"] = number_or_null(f.pos_z);
  j["heading"] = number_or_null(f.heading);
  j["nav_distance_m"] = number_or_null(f.nav_distance_m);
  j["ctl_steering"] = optional_number(s.step.outputs.last_steering_cmd);
  j["input_steering"] = number_or_null(f.input_steering);
  j["eff_steering"] = number_or_null(f.eff_steering);
  j["ctl_throttle"] = optional_number(s.step.outputs.last_throttle_cmd);
  j["input_throttle"] = number_or_null(f.input_throttle);
  j["eff_throttle"] = number_or_null(f.eff_throttle);
  j["ctl_brake"] = optional_number(s.step.outputs.last_brake_cmd);
  j["input_brake"] = number_or_null(f.input_brake);
  j["eff_brake"] = number_or_null(f.eff_brake);
  j["target_kmh"] = s.decisions.speed_target_ms ? number_or_null(std::round(*s.decisions.speed_target_ms * 3.6 * 10.0) / 10.0)
                                      : util::Json(nullptr);
  j["target_reason"] = s.decisions.target_reason ? util::Json(*s.decisions.target_reason) : util::Json(nullptr);
  j["lacc_x"] = number_or_null(f.lacc_x);
  j["lacc_y"] = number_or_null(f.lacc_y);
  j["lacc_z"] = number_or_null(f.lacc_z);
  j["roll"] = number_or_null(f.roll);
  j["coach_gmeter"] = nullptr;  // the control step's comfort guard record, once it keeps one
  return j;
}

// The availability checks in their order; the first failing one names the stop.
std::optional<std::string_view> unavailable(const AutopilotState& s, const shm::TelemetrySnapshot& f, double t) {
  if (f.paused) return "paused";
  if (!f.input_attached) return "input_inactive";
  const auto& fe = s.features;
  if ((fe.speed_control || fe.speed_limiter || fe.red_light_stop) && !shm::telemetry_field_available(f, "speed_ms")) {
    return "speed_unavailable";
  }
  if (fe.driver_override &&
      (!shm::telemetry_field_available(f, "input_brake") || !shm::telemetry_field_available(f, "input_throttle"))) {
    return "override_unavailable";
  }
  if (s.tick_state.frame_seen_at && t - *s.tick_state.frame_seen_at > kStaleAfterS) return "stale";
  return std::nullopt;
}

void maybe_prewarm(AutopilotState& s, const shm::TelemetrySnapshot& f, double t) {
  if (s.engagement.engaged || !s.features.gps_drive || !s.neighbours.guard || !s.neighbours.guard_switches.static_mesh) return;
  const RigTelemetryScope scope = telemetry_scope(f);
  if (scope.game_id != "eut2" || (scope.capabilities & shm::kCapRigMetadata) == 0) return;
  if (!std::isfinite(scope.speed_ms) || std::fabs(scope.speed_ms) > 0.3 || !(scope.nav_distance_m > 0)) return;
  if (!scope.pos_x || !scope.pos_z || !std::isfinite(*scope.pos_x) || !std::isfinite(*scope.pos_z)) return;
  const PrewarmKey key{scope.game_process_id, scope.session_id, autopilot::prewarm_cell(*scope.pos_x),
                       autopilot::prewarm_cell(*scope.pos_z)};
  if (s.neighbours.last_prewarm_key == key || s.neighbours.guard->scan_in_flight() || !s.neighbours.guard->prewarm_finished()) return;
  s.neighbours.last_prewarm_key = key;
  s.neighbours.guard->start_prewarm(scope, t);
}

bool independent_braking_wanted(const AutopilotState& s) {
  return (s.braking.independent_braking_active || s.features.speed_limiter || s.features.red_light_stop) &&
         !s.engagement.red_rearm_required;
}

}  // namespace

util::Status AutopilotState::release_due_buttons(double t) {
  std::vector<std::string> due;
  for (const auto& [name, release_at] : game_input.held_inputs) {
    if (release_at <= t) due.push_back(name);
  }
  for (const auto& name : due) {
    auto released = link->set_button(name, false);
    if (!released) return util::fail(shm::display_error(released.error()));
    game_input.held_inputs.erase(name);
    if (engagement.engaged || braking.independent_braking_active) continue;
    // Braking that ended while an input was held gives the controls back with the last one.
    const bool handback_due = braking.braking_handback_pending && game_input.held_inputs.empty();
    if (name == "parkingbrake" || handback_due) {
      if (link->release_if_no_buttons()) braking.braking_handback_pending = false;
    }
  }
  return {};
}

util::Status AutopilotState::tick(const shm::TelemetrySnapshot& frame, double t, std::atomic<bool>& engaged_flag) {
  // The red-light hold presses with the capability the tick started with.
  const bool buttons_at_start = tick_state.buttons_supported;
  tick_state.tick_time = t;
  per_tick_housekeeping(t);
  if (tick_state.incidents && tick_state.incidents->marked() && t - tick_state.incidents->marked_at() >= kIncidentFlushAfterS) {
    tick_state.incidents->flush_incident();
  }
  tick_state.last_frame = frame;
  if (tick_state.incidents) tick_state.incidents->record_sample(t, autopilot::session_scope_of(frame), trace_sample(*this, frame, t));
  if (!frame.game_id.empty()) identify_game(frame.game_id, engaged_flag, t);

  if (tick_state.session && *tick_state.session != frame.session_id) {
    observe_journal_session(frame);
    tick_state.session = frame.session_id;
    tick_state.last_frame_counter = frame.frame;
    tick_state.frame_seen_at = t;
    identify_vehicle(frame, engaged_flag, t);
    stop_with("session_changed", engaged_flag, t);
    return {};
  }
  tick_state.session = frame.session_id;
  observe_journal_session(frame);
  if (autopilot::take_retarder_override(*this)) {
    game_input.retarder_owned = false;
    game_input.retarder_pause_until = t + 0.7;
  }
  identify_vehicle(frame, engaged_flag, t);
  // The description changes with the plug-in's session only: made again when its fields change,
  // not every tick (building the object was a twentieth of a cycle).
  if (!tick_state.plugin_info_source || !shm::same_plugin_info(frame, *tick_state.plugin_info_source)) {
    tick_state.plugin_info = std::make_shared<const util::Json>(shm::plugin_info_json(frame));
    tick_state.plugin_info_source = frame;
  }
  tick_state.buttons_supported = (frame.capabilities & shm::kCapInputButtons) != 0;
  if (!tick_state.last_frame_counter || *tick_state.last_frame_counter != frame.frame) {
    tick_state.last_frame_counter = frame.frame;
    tick_state.frame_seen_at = t;
  }

  if (neighbours.service_stops) neighbours.service_stops->refresh_index(frame);

  if (auto stop = unavailable(*this, frame, t)) {
    stop_with(*stop, engaged_flag, t);
    return {};
  }
  // The id before this tick: a stop found later in the tick is compared with it, so a lasting
  // cause is announced once and not on every tick.
  std::string prior_state_id = std::exchange(state_id, "ready");

  maybe_prewarm(*this, frame, t);
  if (auto released = release_due_buttons(t); !released) return released;
  if (neighbours.control_step) neighbours.control_step->secure_parking_brake_after_drive(*this, frame, t);
  if (journal_has_pending() || game_input.cleanup_holds_control) release_cleanup(false);

  if (autopilot::run_red_light_hold(*this, frame, t, buttons_at_start) && !engagement.red_rearm_required) {
    if (engagement.engaged) {
      if (auto resumed = resume_driving(); !resumed) return resumed;
    }
    return red_light_stop(frame, t);
  }

  if (features.speed_control && !(engagement.engaged && features.gps_drive)) {
    decisions.speed_target_ms = neighbours.control_step ? neighbours.control_step->speed_target(*this, frame, t) : std::nullopt;
    if (!decisions.speed_target_ms) {
      if (engagement.engaged) {
        state_id = std::move(prior_state_id);
        suspend("road_limit_unavailable", t);
      } else {
        state_id = "road_limit_unavailable";
        if (independent_braking_wanted(*this)) {
          if (auto braked = autopilot::run_independent_braking(*this, frame, t); !braked) return braked;
        }
      }
      decisions.speed_target_ms.reset();
      return {};
    }
  }

  if (engagement.engaged) {
    if (auto resumed = resume_driving(); !resumed) return resumed;
    return neighbours.control_step ? neighbours.control_step->step(*this, frame, t, engaged_flag) : util::Status{};
  }
  if (neighbours.service_stops) neighbours.service_stops->update(*this, frame, t);
  if (independent_braking_wanted(*this)) return autopilot::run_independent_braking(*this, frame, t);
  return {};
}

}  // namespace drovara::drive
