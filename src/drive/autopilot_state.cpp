/*
 * Keeps the parts of the controller's record that change around a drive: it resets them, takes
 * reloaded tuning in, fetches telemetry frames, and answers the status and clean-up from the flags
 * and the journal. Tuning travels in two steps: per_tick_housekeeping leaves a due poll in
 * step.tuning_poll, and take_tuning_reload later receives that look's result. The free functions
 * at the end derive small values from a frame, the steering history, the tuning or a coordinate.
 */
#include "drive/autopilot_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <thread>

#include "config/logging.hpp"
#include "shm/journal_frame.hpp"
#include "util/json.hpp"

namespace drovara::drive {

// Not a full reset: engaged, red_rearm_required, the journal, the settings and the tuning stay as
// they are. The held inputs are only forgotten here; no button up is sent for them.
void AutopilotState::reset_drive_state(bool keep_jobs) {
  engagement.parking_secure = ParkingBrakeSecuring{};
  game_input.held_inputs.clear();
  game_input.last_pressed.clear();
  step.heading_hold = HeadingHoldMemory{};
  step.stop_sources = StopSourceMemory{};
  step.arrival = ArrivalFlags{};
  if (arrival) arrival->reset();
  step.engine_brake_since.reset();
  if (neighbours.speed_signs) neighbours.speed_signs->reset();
  // Derived again instead of cleared, because the journal outlives this reset: a retarder it still
  // lists as owned has to be given back by the clean-up.
  game_input.retarder_owned = game_input.journal.owned.contains("retarder");
  game_input.indicator_side.reset();
  step.signal_side.reset();
  step.gps_indicators.other_signal_side.reset();
  step.gps_indicators.signal_count = 0;
  game_input.retarder_pause_until = 0.0;
  step.hazards_by_autopilot = false;
  camera_preset = 1;
  decisions.speed_target_ms = 0.0;
  decisions.target_reason.reset();
  decisions.speed_source = "off";
  gps.reset();
  step.gps_section.reset_drive();
  route_overlay.reset();
  // The histories restart with one zero sample, not empty, so recent_steering_samples returns a
  // single 0.0 right after a reset, while the last commands become "none".
  step.outputs.throttle_history = {0.0};
  step.outputs.brake_history = {0.0};
  step.outputs.last_steering_cmd.reset();
  step.outputs.last_throttle_cmd.reset();
  step.outputs.last_brake_cmd.reset();
  step.outputs.steering_history = {0.0};
  if (neighbours.guard) neighbours.guard->reset_drive_scan_state(keep_jobs);
  // The remembered cell is dropped only when the guard, too, is told not to keep its jobs.
  if (!keep_jobs) neighbours.last_prewarm_key.reset();
  braking.independent_braking_active = false;
  braking.independent_braking = IndependentBrakingMemory{};
  braking.braking_handback_pending = false;
  game_input.lights_paused_until = 0.0;
  decisions.holding = false;
  decisions.arrived = false;
  decisions.step_limiter_braking = false;
  decisions.traffic_source.reset();
  decisions.unavailable_features.clear();
  engagement.suspended_since.reset();
  engagement.suspension_released_control = false;
  if (neighbours.control_step) neighbours.control_step->reset_drive();
}

void AutopilotState::per_tick_housekeeping(double t) {
  // The look at tuning.json is the loop's, with the lock released; take_tuning_reload takes it in.
  if (auto poll = config::poll_due(live_tuning, t)) step.tuning_poll = std::move(*poll);
}

void AutopilotState::take_tuning_reload(const config::TuningPoll& poll, const config::TuningPollRead& read) {
  auto reloaded = config::take_poll(live_tuning, poll, read);
  if (!reloaded) return;
  // The slot holds its own copies of the guard's numbers, so assigning `tuning` alone would leave
  // it at the old values.
  if (neighbours.guard_tuning) autopilot::share_guard_tuning(*neighbours.guard_tuning, reloaded->tuning);
  tuning = reloaded->tuning;
  const std::string changes = fmt::format("{}", fmt::join(reloaded->changes, ", "));
  // The event goes into the log as well (push_event writes every event there): a line of its
  // own beside it would say each change twice.
  autopilot::push_event(event_log, "Live tuning reloaded: " + changes);
}

shm::ShmResult<shm::TelemetrySnapshot> AutopilotState::read_frame() {
  // The snapshot is built inside the result so that the read decodes straight into it; on a
  // failure the error replaces it.
  shm::ShmResult<shm::TelemetrySnapshot> out(std::in_place);
  if (auto read = read_frame_into(*out); !read) out = util::unexpected(std::move(read).error());
  return out;
}

shm::ShmStatus AutopilotState::read_frame_into(shm::TelemetrySnapshot& frame) {
  // The link retries each copy itself; these reads come on top, for a plug-in that keeps
  // writing: eight yields, then four short pauses, then the last answer as it is.
  constexpr int kReads = 13;
  for (int attempt = 1;; ++attempt) {
    auto result = link->read_telemetry_into(frame);
    // Only a seqlock timeout is worth another try; other errors return at once. Attempt 13 returns
    // whatever it got, so the loop ends.
    if (result || result.error().kind != shm::ShmErrorKind::SeqlockTimeout || attempt == kReads) return result;
    if (attempt <= 8) {
      std::this_thread::yield();
    } else {
      // Reached by attempts 9 to 12, which adds at least 600 microseconds of sleep before the last
      // read.
      std::this_thread::sleep_for(std::chrono::microseconds(150));
    }
  }
}

bool AutopilotState::suspension_holds_control() const {
  // Once the suspension has given the controls back this is false, even though suspended_since is
  // still set.
  return engagement.engaged && engagement.suspended_since.has_value() && !engagement.suspension_released_control && state_id != "ready";
}

AssistanceStatus AutopilotState::status_text() const {
  AssistanceInputs in;
  in.state_id = state_id;
  in.last_error = last_error;
  in.engaged = engagement.engaged;
  in.holding = decisions.holding;
  in.red_rearm_required = engagement.red_rearm_required;
  in.suspension_holds_control = suspension_holds_control();
  in.unavailable_features = &decisions.unavailable_features;
  in.features = &features;
  return assistance_status(in);
}

void AutopilotState::note_cruise_latched(double cruise_speed_ms) {
  // A cruise speed of exactly 0.5 or less does not count as latched, and nothing is journalled
  // unless the speed source is the game's cruise.
  if (engagement.engaged && decisions.speed_source == "cruise" && cruise_speed_ms > 0.5 && tick_state.buttons_supported) {
    config::interventions::record_applied(game_input.journal, "cruise", config::ControlValue{false}, config::ControlValue{true});
  }
}

void AutopilotState::stop_wheel() {
  if (!neighbours.g29) return;
  // The member is emptied before stop() runs, so the record no longer refers to a reader that is
  // stopping; the local pointer destroys it on return.
  std::unique_ptr<WheelReader> reader = std::move(neighbours.g29);
  reader->stop();
}

WheelReader* AutopilotState::ensure_wheel() {
  // A null from the factory is stored like any other result, so the next call asks the factory
  // again.
  if (!neighbours.g29 && neighbours.wheel_readers) neighbours.g29 = neighbours.wheel_readers->start();
  return neighbours.g29.get();
}

void AutopilotState::observe_journal_session(const shm::TelemetrySnapshot& frame) {
  config::interventions::observe_session(game_input.journal, shm::journal_frame(frame));
  tick_state.journal_scope = autopilot::session_scope_of(frame);
}

bool AutopilotState::journal_has_pending() const { return !game_input.journal.pending.empty(); }
bool AutopilotState::journal_owns_controls() const { return !game_input.journal.owned.empty(); }

namespace autopilot {

config::SessionScope session_scope_of(const shm::TelemetrySnapshot& frame) {
  return config::SessionScope{frame.game_id.empty() ? std::string("unknown") : frame.game_id,
                              frame.game_process_id, frame.session_id};
}

std::vector<std::optional<double>> recent_steering_samples(const AutopilotState& state) {
  const auto& h = state.step.outputs.steering_history;
  const std::size_t take = h.size() < 4 ? h.size() : 4;
  std::vector<std::optional<double>> out;
  out.reserve(take);
  // Starts `take` entries before the end: of 0.1, 0.2, 0.3, 0.4, 0.5 it copies 0.2 to 0.5. An
  // empty history gives an empty list.
  for (auto it = h.end() - static_cast<std::ptrdiff_t>(take); it != h.end(); ++it) out.emplace_back(*it);
  return out;
}

void share_guard_tuning(GuardTuningSlot& slot, const config::TuningConfig& tuning) {
  slot.store(GuardTuning{tuning.support_slope_cos2, tuning.wheel_extension_max_m, tuning.native_support_clearance_m});
}

config::EventSink journal_event_sink(std::shared_ptr<EventLog> log) {
  // The sink owns a share of the log, which therefore lives at least as long as the sink.
  return [log = std::move(log)](const std::string& message) { push_event(log, message); };
}

std::int64_t prewarm_cell(double coordinate) {
  // Rounds down, not toward zero: 39 gives cell 0, 40 gives 1 and -1 gives -1. Truncation would
  // merge the cells on both sides of zero.
  const double cell = std::floor(coordinate / 40.0);
  // Has to come before the range checks: comparisons with NaN are false, so it would slip through
  // to the cast, which is undefined for it.
  if (std::isnan(cell)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (cell >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, unlike the upper check, because -2^63 itself fits in 64 bits while 2^63 does
  // not. Infinities are caught by these two checks as well.
  if (cell < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cell);
}

}  // namespace autopilot
}  // namespace drovara::drive
