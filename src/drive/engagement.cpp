// Suspension, release and disengagement of the controller state.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "config/logging.hpp"
#include "drive/autopilot_state.hpp"
#include "drive/local_autopilot.hpp"

namespace drovara::drive {
namespace {

// A suspension under this id keeps the engagement without holding a steering angle: the game is
// paused, and the plug-in neutralises by itself.
bool suspension_keeps_axes(std::string_view id) { return id != "paused"; }

void forget_observed_controls(config::InterventionJournal& journal) {
  for (auto& entry : journal.observed) entry.second.reset();
}

void push_status_message(AutopilotState& s) {
  autopilot::push_event(s.event_log, s.status_text().message);
}

}  // namespace

void AutopilotState::suspend(std::string_view id, double t) {
  bool changed = id != state_id;
  state_id = std::string(id);
  step.outputs.last_output_at.reset();
  // A stale suspension must not restart its own staleness count: it holds until the frame
  // counter moves again.
  if (id != "stale") tick_state.frame_seen_at = t;
  decisions.recenter_grace_until = std::max(decisions.recenter_grace_until, t + 2.0);

  if (suspension_keeps_axes(id)) {
    if (!engagement.suspended_since) engagement.suspended_since = t;
  } else {
    engagement.suspended_since.reset();
  }

  if (id == "paused") {
    // The plug-in neutralises the controls of a paused game itself.
  } else if (!engagement.suspension_released_control && link->is_connected()) {
    step.outputs.last_throttle_cmd = 0.0;
    step.outputs.last_brake_cmd = 0.0;
    (void)link->set_controls(std::nullopt, 0.0, 0.0, std::nullopt);
  }

  // A suspension that lasts gives the controls back, so the game is not left steering at the
  // last angle with no end; the engagement stays and resumes when the trouble clears.
  if (engagement.suspended_since && !engagement.suspension_released_control && t - *engagement.suspended_since >= kSuspensionHoldLimitS) {
    link->release_control();
    engagement.suspension_released_control = true;
    changed = true;
  }

  if (changed) push_status_message(*this);
}

util::Status AutopilotState::resume_driving() {
  engagement.suspended_since.reset();
  if (!engagement.suspension_released_control) return {};
  auto acquired = link->acquire_control(true);
  if (!acquired) return util::fail(shm::display_error(acquired.error()));
  engagement.suspension_released_control = false;
  return {};
}

void AutopilotState::release_with_state(std::string_view id, std::atomic<bool>& engaged_flag, double t) {
  if (id != kSessionChangedId && (journal_owns_controls() || game_input.retarder_owned)) restore_toggles(t);
  stop_wheel();
  const bool had_control = engagement.engaged || braking.independent_braking_active || link->has_control();
  const bool changed = id != state_id;
  if (engagement.engaged) engagement.auto_disengage_alert_until = t + kAutoDisengageAlertS;
  engagement.engaged = false;
  engaged_flag.store(false);
  state_id = std::string(id);
  engagement.suspended_since.reset();
  engagement.suspension_released_control = false;
  if (id == "stale" || id == "error" || id == "input_inactive" || id == "disconnected") {
    forget_observed_controls(game_input.journal);
  }
  if (had_control) {
    engagement.red_rearm_required = true;
    link->release_control();
    reset_drive_state(false);
    game_input.cleanup_holds_control = false;
  }
  if (changed) push_status_message(*this);
}

void AutopilotState::stop_with(std::string_view id, std::atomic<bool>& engaged_flag, double t) {
  // A new game session is a new drive (another truck, another place, maybe another driver at the
  // wheel): it ends the engagement, and nothing reaches the new game until the driver engages.
  if (engagement.engaged && id != kSessionChangedId) {
    suspend(id, t);
  } else {
    release_with_state(id, engaged_flag, t);
  }
}

void AutopilotState::disengage(std::atomic<bool>& engaged_flag, bool raise_alert, double t) {
  if (!engagement.engaged) {
    if (journal_owns_controls()) {
      config::interventions::release_all_owned(game_input.journal);
      release_cleanup(true);
    }
    engaged_flag.store(false);
    return;
  }
  stop_wheel();
  gps.reset();
  if (raise_alert) engagement.auto_disengage_alert_until = t + kAutoDisengageAlertS;
  engagement.engaged = false;
  engaged_flag.store(false);
  engagement.suspended_since.reset();
  engagement.suspension_released_control = false;
  const auto held = game_input.held_inputs;
  for (const auto& entry : held) (void)link->set_button(entry.first, false);
  game_input.held_inputs.clear();
  if (game_input.indicator_side) (void)set_indicator(std::nullopt);
  restore_toggles(t);
  step.signal_side.reset();
  step.hazards_by_autopilot = false;
  release_cleanup(true);
  // Inputs the clean-up still holds keep the controls owned until it ends.
  if (game_input.held_inputs.empty()) link->release_control();
  decisions.speed_source = "off";
  route_overlay.reset();
  autopilot::push_event(event_log, "autopilot disengaged - you have control");
}

void AutopilotState::release_all(std::atomic<bool>& engaged_flag, double t) {
  disengage(engaged_flag, false, t);
  engagement.red_rearm_required = true;
  braking.independent_braking_active = false;
  game_input.held_inputs.clear();
  link->release_control();
}

namespace {

// The stop before a hand-back brakes a truck no faster than this: anything quicker is on its way
// somewhere, and braking it with the wheel held would be the danger.
constexpr double kStopFirstMaxMs = 8.0;
constexpr double kStopFirstBrake = 0.6;
constexpr double kStoppedMs = 0.1;

}  // namespace

bool AutopilotState::owes_a_stop(const shm::TelemetrySnapshot& f) const {
  const StopSourceMemory& m = step.stop_sources;
  const bool standing_ahead = m.stopped_vehicle_id || m.red_light_id || m.lead_stop_latched;
  const double v = std::fabs(static_cast<double>(f.speed_ms));
  return engagement.engaged && standing_ahead && v > kStoppedMs && v <= kStopFirstMaxMs && !f.paused;
}

bool AutopilotState::brake_to_standstill(const shm::TelemetrySnapshot& f) {
  tick_state.last_frame = f;
  if (std::fabs(static_cast<double>(f.speed_ms)) > kStoppedMs && !f.paused) {
    // The wheel stays where the last tick left it: over the last metres of a stop it is the lane's.
    (void)link->set_controls(step.outputs.last_steering_cmd, 0.0, kStopFirstBrake, std::nullopt);
    return false;
  }
  // Held: the parking brake keeps the truck where it stopped once the pedals go back.
  if (tick_state.buttons_supported && shm::telemetry_field_available(f, "parking_brake") && !shm::truck_flag(f, "parking_brake")) {
    (void)link->tap_button("parkingbrake", std::chrono::milliseconds(150));
  }
  config::log_info(autopilot::kLogTarget, "Truck stopped; giving the controls back");
  return true;
}

std::optional<shm::TelemetrySnapshot> AutopilotState::refresh_frame(const shm::TelemetrySnapshot& frame,
                                                                    std::atomic<bool>& engaged_flag, double t) {
  if (frame.game_process_id == 0) return frame;
  auto fresh = read_frame();
  if (!fresh) {
    if (fresh.error().kind == shm::ShmErrorKind::SeqlockTimeout) return frame;
    last_error = shm::display_error(fresh.error());
    stop_with("error", engaged_flag, t);
    return std::nullopt;
  }
  if (fresh->session_id == frame.session_id && fresh->game_process_id == frame.game_process_id) {
    if (!fresh->paused) return std::move(fresh).value();
    stop_with("paused", engaged_flag, t);
    return std::nullopt;
  }
  stop_with(kSessionChangedId, engaged_flag, t);
  return std::nullopt;
}

util::Status LocalAutopilot::engage() {
  AutopilotShared& sh = *shared_;
  {
    const double t = sh.now();
    std::lock_guard lock(sh.state_mu);
    AutopilotState& s = sh.state;
    if (s.engagement.engaged) return {};
    if (s.game_input.cleanup_holds_control) {
      const auto held = s.game_input.held_inputs;
      for (const auto& entry : held) (void)s.link->set_button(entry.first, false);
      s.link->release_control();
      s.game_input.cleanup_holds_control = false;
    } else {
      // The per-drive reset below forgets held presses without their button up; a press made
      // while the driver drove (the red-light hold, a braking cruise tap) must not stay down.
      for (const auto& entry : s.game_input.held_inputs) (void)s.link->set_button(entry.first, false);
    }
    std::optional<std::string> game_text = s.link->selected_game();
    if (!game_text) game_text = s.link->live_game_id();
    if (game_text) s.identify_game(*game_text, sh.engaged, t);
    if (!s.features.speed_control) {
      if (auto switched = s.set_feature("speed_control", true, sh.engaged, t); !switched) {
        return util::fail(switched.error().message);
      }
    }
    s.reset_drive_state(true);
    s.per_tick_housekeeping(t);
    s.decisions.recenter_grace_until = t + s.tuning.resume_recenter_grace_s;
    if (auto frame = s.link->read_telemetry()) {
      if (shm::telemetry_field_available(*frame, "input_steering") && std::isfinite(frame->input_steering)) {
        const double steer = std::clamp(static_cast<double>(frame->input_steering), -1.0, 1.0);
        s.step.outputs.prev_steering_cmd = steer;
        s.step.outputs.steering_history = {steer};
        s.step.outputs.last_steering_cmd = steer;
      }
      if (shm::telemetry_field_available(*frame, "avel_y") && std::isfinite(frame->avel_y)) {
        s.step.outputs.yaw_rate = frame->avel_y;
      }
    }
    auto acquired = s.link->acquire_control(true);
    if (!acquired) return util::fail(shm::display_error(acquired.error()));
    s.engagement.engaged = true;
    sh.engaged.store(true);
    s.engagement.auto_disengage_alert_until = 0.0;
    s.engagement.red_rearm_required = false;
    autopilot::push_event(s.event_log, "autopilot ENGAGED");
  }
  start();
  shared_->wake_loop();  // the game is attached: a loop still in its no-game wait drives now
  return {};
}

util::Status LocalAutopilot::disengage() {
  AutopilotShared& sh = *shared_;
  const double t = sh.now();
  std::lock_guard lock(sh.state_mu);
  AutopilotState& s = sh.state;
  if (!s.engagement.engaged) return {};
  if (s.features.gps_drive || s.decisions.speed_source == "cruise") {
    auto frame = s.link->read_telemetry();
    if (frame && !frame->paused && s.tick_state.session && *s.tick_state.session == frame->session_id) {
      s.disengage_handover(*frame, t, sh.engaged);
      return {};
    }
  }
  s.disengage(sh.engaged, false, t);
  return {};
}

util::Status LocalAutopilot::release() {
  AutopilotShared& sh = *shared_;
  const double t = sh.now();
  std::lock_guard lock(sh.state_mu);
  sh.state.release_all(sh.engaged, t);
  return {};
}

}  // namespace drovara::drive
