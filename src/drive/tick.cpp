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

// JSON has no notation for NaN or infinity, so a value that isn't finite is written as null and
// the rest of the sample stays readable.
util::Json number_or_null(double v) { return std::isfinite(v) ? util::Json(v) : util::Json(nullptr); }
util::Json optional_number(const std::optional<double>& v) { return v ? number_or_null(*v) : util::Json(nullptr); }


// The tick's trace sample as the recorder keeps it: the values themselves, made into JSON only
// for a report (building the object every tick was a fifth of the cycle's instructions).
class TraceSample final : public config::IncidentSample {
 public:
  // Copies everything by value, because the sample outlives the tick and the state moves on. The
  // tick builds it before any control runs, so the ctl_ values are the commands left by an earlier
  // cycle, set beside the input_ and eff_ values of the new frame.
  TraceSample(const AutopilotState& s, const shm::TelemetrySnapshot& f, double t)
      : t_(t),
        engaged_(s.engagement.engaged),
        state_(s.gps.status),
        car_(s.identification.vehicle_profile == config::VehicleProfile::car),
        obstacle_(s.decisions.last_obstacle),
        frame_(f.frame),
        speed_ms_(f.speed_ms),
        pos_x_(f.pos_x),
        pos_y_(f.pos_y),
        pos_z_(f.pos_z),
        heading_(f.heading),
        nav_distance_m_(f.nav_distance_m),
        ctl_steering_(s.step.outputs.last_steering_cmd),
        input_steering_(f.input_steering),
        eff_steering_(f.eff_steering),
        ctl_throttle_(s.step.outputs.last_throttle_cmd),
        input_throttle_(f.input_throttle),
        eff_throttle_(f.eff_throttle),
        ctl_brake_(s.step.outputs.last_brake_cmd),
        input_brake_(f.input_brake),
        eff_brake_(f.eff_brake),
        speed_target_ms_(s.decisions.speed_target_ms),
        target_reason_(s.decisions.target_reason),
        lacc_x_(f.lacc_x),
        lacc_y_(f.lacc_y),
        lacc_z_(f.lacc_z),
        roll_(f.roll) {}

  util::Json to_json() const override {
    util::Json j = util::Json::object();
    j["time"] = number_or_null(t_);
    j["engaged"] = engaged_;
    j["state"] = state_;
    j["vehicle"] = car_ ? "car" : "truck";
    j["obstacle"] = guard::verdict_json(obstacle_);
    j["steering"] = nullptr;  // the control step's steering trace, once it keeps one
    j["frame"] = frame_;
    j["speed_ms"] = number_or_null(speed_ms_);
    j["pos_x"] = number_or_null(pos_x_);
    j["pos_y"] = number_or_null(pos_y_);
    j["pos_z"] = number_or_null(pos_z_);
    j["heading"] = number_or_null(heading_);
    j["nav_distance_m"] = number_or_null(nav_distance_m_);
    j["ctl_steering"] = optional_number(ctl_steering_);
    j["input_steering"] = number_or_null(input_steering_);
    j["eff_steering"] = number_or_null(eff_steering_);
    j["ctl_throttle"] = optional_number(ctl_throttle_);
    j["input_throttle"] = number_or_null(input_throttle_);
    j["eff_throttle"] = number_or_null(eff_throttle_);
    j["ctl_brake"] = optional_number(ctl_brake_);
    j["input_brake"] = number_or_null(input_brake_);
    j["eff_brake"] = number_or_null(eff_brake_);
    // Converts m/s to km/h and keeps one decimal by rounding in tenths: 13.87 m/s is 49.932 km/h,
    // times ten rounds to 499, which gives 49.9. Without a target the field is null, not zero,
    // since zero is a real target.
    j["target_kmh"] = speed_target_ms_ ? number_or_null(std::round(*speed_target_ms_ * 3.6 * 10.0) / 10.0) : util::Json(nullptr);
    j["target_reason"] = target_reason_ ? util::Json(*target_reason_) : util::Json(nullptr);
    j["lacc_x"] = number_or_null(lacc_x_);
    j["lacc_y"] = number_or_null(lacc_y_);
    j["lacc_z"] = number_or_null(lacc_z_);
    j["roll"] = number_or_null(roll_);
    j["coach_gmeter"] = nullptr;  // the control step's comfort guard record, once it keeps one
    return j;
  }

 private:
  // The frame's and the state's own types, so the JSON is what it was when built at once.
  double t_;
  bool engaged_;
  // An owned string, not a view: the status it is copied from can change long before a report asks
  // for the JSON.
  std::string state_;
  bool car_;
  std::optional<CollisionVerdict> obstacle_;
  decltype(shm::TelemetrySnapshot::frame) frame_;
  decltype(shm::TelemetrySnapshot::speed_ms) speed_ms_;
  decltype(shm::TelemetrySnapshot::pos_x) pos_x_;
  decltype(shm::TelemetrySnapshot::pos_y) pos_y_;
  decltype(shm::TelemetrySnapshot::pos_z) pos_z_;
  decltype(shm::TelemetrySnapshot::heading) heading_;
  decltype(shm::TelemetrySnapshot::nav_distance_m) nav_distance_m_;
  std::optional<double> ctl_steering_;
  decltype(shm::TelemetrySnapshot::input_steering) input_steering_;
  decltype(shm::TelemetrySnapshot::eff_steering) eff_steering_;
  std::optional<double> ctl_throttle_;
  decltype(shm::TelemetrySnapshot::input_throttle) input_throttle_;
  decltype(shm::TelemetrySnapshot::eff_throttle) eff_throttle_;
  std::optional<double> ctl_brake_;
  decltype(shm::TelemetrySnapshot::input_brake) input_brake_;
  decltype(shm::TelemetrySnapshot::eff_brake) eff_brake_;
  std::optional<double> speed_target_ms_;
  std::optional<std::string> target_reason_;
  decltype(shm::TelemetrySnapshot::lacc_x) lacc_x_;
  decltype(shm::TelemetrySnapshot::lacc_y) lacc_y_;
  decltype(shm::TelemetrySnapshot::lacc_z) lacc_z_;
  decltype(shm::TelemetrySnapshot::roll) roll_;
};

// The availability checks in their order; the first failing one names the stop.
std::optional<std::string_view> unavailable(const AutopilotState& s, const shm::TelemetrySnapshot& f, double t) {
  // A pause comes first, so it is the reason given even when other checks would fail too. The
  // returned views point at string literals and stay valid after the call.
  if (f.paused) return "paused";
  if (!f.input_attached) return "input_inactive";
  const auto& fe = s.features;
  // Speed is demanded only while a feature that depends on it is on; with all three off, a frame
  // without speed passes.
  if ((fe.speed_control || fe.speed_limiter || fe.red_light_stop) && !shm::telemetry_field_available(f, "speed_ms")) {
    return "speed_unavailable";
  }
  // Noticing the driver's override takes both pedals, so one missing field is enough to stop.
  if (fe.driver_override &&
      (!shm::telemetry_field_available(f, "input_brake") || !shm::telemetry_field_available(f, "input_throttle"))) {
    return "override_unavailable";
  }
  // Measures the time since the frame counter last changed, not since the last call: tick() renews
  // frame_seen_at only on a new counter value. A game that keeps delivering the same frame
  // therefore goes stale.
  if (s.tick_state.frame_seen_at && t - *s.tick_state.frame_seen_at > kStaleAfterS) return "stale";
  return std::nullopt;
}

// Starts the guard's prewarm at most once per place while the driver has control and the truck
// stands still with a route set. Every condition that fails just returns, so a later tick tries
// again.
void maybe_prewarm(AutopilotState& s, const shm::TelemetrySnapshot& f, double t) {
  if (s.engagement.engaged || !s.features.gps_drive || !s.neighbours.guard || !s.neighbours.guard_switches.static_mesh) return;
  const RigTelemetryScope scope = telemetry_scope(f);
  if (scope.game_id != "eut2" || (scope.capabilities & shm::kCapRigMetadata) == 0) return;
  // The absolute value lets slow reversing count as standing too. The distance test is written as
  // a negation so that NaN is turned away along with zero and negative values.
  if (!std::isfinite(scope.speed_ms) || std::fabs(scope.speed_ms) > 0.3 || !(scope.nav_distance_m > 0)) return;
  if (!scope.pos_x || !scope.pos_z || !std::isfinite(*scope.pos_x) || !std::isfinite(*scope.pos_z)) return;
  // The key joins game process, session and the cells of both coordinates, so moving within one
  // cell asks for nothing new, while a restarted game or another session does.
  const PrewarmKey key{scope.game_process_id, scope.session_id, autopilot::prewarm_cell(*scope.pos_x),
                       autopilot::prewarm_cell(*scope.pos_z)};
  // The key is stored only after these tests pass. Storing it earlier would mark the place as done
  // while a running scan had kept the prewarm from starting.
  if (s.neighbours.last_prewarm_key == key || s.neighbours.guard->scan_in_flight() || !s.neighbours.guard->prewarm_finished()) return;
  s.neighbours.last_prewarm_key = key;
  s.neighbours.guard->start_prewarm(scope, t);
}

// A pending red-light rearm overrules all three reasons to brake, including independent braking
// that is already active.
bool independent_braking_wanted(const AutopilotState& s) {
  return (s.braking.independent_braking_active || s.features.speed_limiter || s.features.red_light_stop) &&
         !s.engagement.red_rearm_required;
}

}  // namespace

util::Status AutopilotState::release_due_buttons(double t) {
  // The due names are gathered first, since erasing from held_inputs while looping over it would
  // invalidate the loop's iterator.
  std::vector<std::string> due;
  for (const auto& [name, release_at] : game_input.held_inputs) {
    if (release_at <= t) due.push_back(name);
  }
  for (const auto& name : due) {
    auto released = link->set_button(name, false);
    // On a failure the input stays in held_inputs, as do the due ones after it, so the next call
    // tries them again. The erase must stay behind this check.
    if (!released) return util::fail(shm::display_error(released.error()));
    game_input.held_inputs.erase(name);
    // While the autopilot is engaged or brakes on its own it still needs the link, so releasing a
    // button must not give up control.
    if (engagement.engaged || braking.independent_braking_active) continue;
    // Braking that ended while an input was held gives the controls back with the last one.
    const bool handback_due = braking.braking_handback_pending && game_input.held_inputs.empty();
    // With two inputs held and a handback pending, the first release leaves the map filled and
    // only the second hands back. The parking brake asks for the release without waiting for
    // either condition.
    if (name == "parkingbrake" || handback_due) {
      // The pending mark is cleared only when the link reports the release as done.
      if (link->release_if_no_buttons()) braking.braking_handback_pending = false;
    }
  }
  return {};
}

// The order matters: bookkeeping and identification come before the availability checks, and those
// before anything that drives. Each early return ends the cycle, so later stages can rely on a
// usable frame of the current session.
util::Status AutopilotState::tick(const shm::TelemetrySnapshot& frame, double t, std::atomic<bool>& engaged_flag) {
  // The red-light hold presses with the capability the tick started with.
  const bool buttons_at_start = tick_state.buttons_supported;
  tick_state.tick_time = t;
  per_tick_housekeeping(t);
  // Flushing waits a while after the mark, so the ticks in between still hand in their samples.
  if (tick_state.incidents && tick_state.incidents->marked() && t - tick_state.incidents->marked_at() >= kIncidentFlushAfterS) {
    tick_state.incidents->flush_incident();
  }
  tick_state.last_frame = frame;
  if (tick_state.incidents) tick_state.incidents->keep_sample(t, autopilot::session_scope_of(frame), std::make_shared<const TraceSample>(*this, frame, t));
  if (!frame.game_id.empty()) identify_game(frame.game_id, engaged_flag, t);

  // The first tick has no session to compare with and passes. On a change, the counter and its
  // time restart with the new session, so the old one's age can't make it stale; driving stops,
  // and the next tick finds equal sessions and goes on.
  if (tick_state.session && *tick_state.session != frame.session_id) {
    observe_journal_session(frame);
    tick_state.session = frame.session_id;
    tick_state.last_frame_counter = frame.frame;
    tick_state.frame_seen_at = t;
    identify_vehicle(frame, engaged_flag, t);
    stop_with(kSessionChangedId, engaged_flag, t);
    return {};
  }
  tick_state.session = frame.session_id;
  observe_journal_session(frame);
  if (autopilot::take_retarder_override(*this)) {
    // The driver's retarder input ends our ownership and starts a 0.7 s pause: taken at t = 10.0,
    // it lasts until 10.7.
    game_input.retarder_owned = false;
    game_input.retarder_pause_until = t + 0.7;
  }
  identify_vehicle(frame, engaged_flag, t);
  // The description changes with the plug-in's session only: made again when its fields change,
  // not every tick (building the object was a twentieth of a cycle).
  if (!tick_state.plugin_info_source || !shm::same_plugin_info(frame, *tick_state.plugin_info_source)) {
    // A new constant object replaces the old one instead of changing it, so anyone still holding
    // the earlier pointer keeps a consistent description.
    tick_state.plugin_info = std::make_shared<const util::Json>(shm::plugin_info_json(frame));
    tick_state.plugin_info_source = frame;
  }
  tick_state.buttons_supported = (frame.capabilities & shm::kCapInputButtons) != 0;
  // Compares for inequality, not for a larger value, so a counter that starts over also counts as
  // a fresh frame. This has to precede unavailable(), which reads frame_seen_at.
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

  // The hold is the left operand so that it runs on every tick that gets here, even while a rearm
  // is required; swapping the two would skip it. When it applies, the red-light stop replaces the
  // rest of the tick.
  if (autopilot::run_red_light_hold(*this, frame, t, buttons_at_start) && !engagement.red_rearm_required) {
    if (engagement.engaged) {
      if (auto resumed = resume_driving(); !resumed) return resumed;
    }
    return red_light_stop(frame, t);
  }

  // An engaged GPS drive is left out here and reaches the control step without this target. A
  // missing control step counts as having no target.
  if (features.speed_control && !(engagement.engaged && features.gps_drive)) {
    decisions.speed_target_ms = neighbours.control_step ? neighbours.control_step->speed_target(*this, frame, t) : std::nullopt;
    if (!decisions.speed_target_ms) {
      if (engagement.engaged) {
        // Puts the earlier id back before suspending, so that the comparison sees the lasting
        // cause and not the "ready" set above.
        state_id = std::move(prior_state_id);
        suspend("road_limit_unavailable", t);
      } else {
        // With the driver in control there is nothing to suspend: the state only shows the cause,
        // and independent braking may still run.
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
  // Only reached while not engaged, and the directives it returns are dropped; the call keeps the
  // service stops up to date while the driver drives.
  if (neighbours.service_stops) neighbours.service_stops->update(*this, frame, t);
  if (independent_braking_wanted(*this)) return autopilot::run_independent_braking(*this, frame, t);
  return {};
}

}  // namespace drovara::drive
