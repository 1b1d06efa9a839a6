// The turn indicators. Without GPS drive they follow a sustained yaw rate; under GPS drive they
// follow the drive's signal request, confirm that the game shows it, and stand back for good
// while the driver overrides the request.

#include <cmath>
#include <string>

#include "drive/autopilot_state.hpp"
#include "drive/gps_section.hpp"
#include "drive/section_actions.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive::sections {
namespace {

constexpr double kYawMinSpeedMs = 8.0 / 3.6;
constexpr double kYawPressIntervalS = 1.0;
constexpr std::uint32_t kStraightTicks = 10;
constexpr double kYawReleaseDelayS = 0.1;
constexpr double kConfirmIntervalS = 0.6;
constexpr double kConfirmRetryS = 0.85;
constexpr std::uint32_t kConfirmPresses = 2;

Side opposite_side(Side s) { return s == Side::left ? Side::right : Side::left; }
std::string indicator_flag(Side s) { return s == Side::left ? "lblinker" : "rblinker"; }
std::string indicator_toggle(Side s) { return indicator_flag(s); }
std::string indicator_hold(Side s) { return indicator_flag(s) + "h"; }
std::string indicator_control(Side s) { return s == Side::left ? "left_indicator" : "right_indicator"; }

bool shows(const shm::TelemetrySnapshot& f, Side s) { return shm::truck_flag(f, indicator_flag(s)); }

std::optional<Side> side_of_word(const std::optional<std::string>& word) {
  if (word == "l") return Side::left;
  if (word == "r") return Side::right;
  return std::nullopt;
}

// Lets go of the side's toggle (when the autopilot holds it) and of its hold input.
void let_go_of_indicator(AutopilotState& state, Side s) {
  if (state.game_input.held_inputs.erase(indicator_toggle(s)) != 0) (void)state.link->set_button(indicator_toggle(s), false);
  (void)state.link->set_button(indicator_hold(s), false);
}

bool journal_owns(const AutopilotState& state, Side s) { return state.game_input.journal.owned.contains(indicator_control(s)); }
bool journal_releasing(const AutopilotState& state, Side s) {
  return state.game_input.journal.pending.contains(indicator_control(s));
}

// The indication showing is the autopilot's own signal of side `r`, which it is about to release.
bool own_signal_being_released(const AutopilotState& state, const shm::TelemetrySnapshot& f, Side r) {
  if (!state.game_input.journal.scope || *state.game_input.journal.scope != autopilot::session_scope_of(f)) return false;
  const auto owned = state.game_input.journal.owned.find(indicator_control(r));
  if (owned == state.game_input.journal.owned.end() || !journal_releasing(state, r)) return false;
  return owned->second.baseline == config::ControlValue{false} && owned->second.target == config::ControlValue{true} &&
         shows(f, r) && !shows(f, opposite_side(r));
}

void signal_off(AutopilotState& state, double now) {
  const bool was_on = state.game_input.indicator_side.has_value();
  (void)state.set_indicator(std::nullopt);
  if (was_on) {
    state.decisions.signal_retry_at = now;
    state.decisions.signal_count = 0;
  }
}

}  // namespace

YawBlinkerOutput yaw_blinkers(const YawBlinkerInputs& in, YawBlinkerMemory& m, const config::Settings& settings) {
  YawBlinkerOutput out;
  out.signal_side = in.signal_side;
  if (!in.auto_blinkers || in.gps_drive) return out;
  const shm::TelemetrySnapshot& f = in.frame;
  if (std::fabs(static_cast<double>(f.speed_ms)) < kYawMinSpeedMs && !in.signal_side) return out;
  // The settings range keeps the threshold above the floor; the floor guards a hand-edited file.
  const double threshold = std::max(settings.blinker_yaw_degs, 0.5) / 360.0;
  const double y = in.yaw_rate;
  if (std::fabs(y) >= threshold) {
    ++m.above_ticks;
    m.below_ticks = 0;
    const double wanted = std::round(settings.blinker_delay_s * settings.loop_hz);
    const std::uint32_t needed = wanted < 1.0 ? 1u : static_cast<std::uint32_t>(wanted);
    if (m.above_ticks >= needed && !in.signal_side && !shows(f, Side::left) && !shows(f, Side::right)) {
      const Side side = y > 0 ? Side::left : Side::right;
      out.actions.press(indicator_toggle(side), 0.15, kYawPressIntervalS,
                        {JournalApplied{indicator_control(side), config::ControlValue{false}, config::ControlValue{true}}});
      out.signal_side_if_pressed = side;
    }
    return out;
  }
  m.above_ticks = 0;
  if (std::fabs(y) > 0.3 * threshold) return out;  // the hysteresis band keeps the indicator as it is
  ++m.below_ticks;
  if (m.below_ticks >= kStraightTicks && in.signal_side) {
    // The release clean-up switches the indicator off.
    out.actions.effect(JournalRelease{indicator_control(*in.signal_side), in.now + kYawReleaseDelayS});
    out.signal_side.reset();
  }
  return out;
}

std::optional<Side> settle_yaw_blinkers(const YawBlinkerOutput& out, const ActuationReport& report) {
  if (out.signal_side_if_pressed && report.refused.empty()) return out.signal_side_if_pressed;
  return out.signal_side;
}

void gps_turn_indicators(AutopilotState& state, StepContext& ctx) {
  if (!ctx.features.auto_blinkers) return;
  // The tick's own status word and request: the drive's lane changes, the turn ahead and the
  // service stop's turn-in, as the GPS section left them.
  const std::string& word = ctx.gps_tick ? ctx.gps_tick->status : state.gps.status;
  if (word == "DRIVER" || word == "LANE KEEP" || word == "WAIT MATCH") return;
  const shm::TelemetrySnapshot& f = ctx.frame;
  const double t = ctx.now;
  const bool hazards = shm::truck_flag(f, "hazard_warning");
  std::optional<Side> request = hazards ? std::nullopt : side_of_word(state.gps_section.indicator_request);
  std::optional<Side>& suppressed = state.decisions.other_signal_side;

  if (suppressed && request != suppressed) suppressed.reset();
  if (const std::optional<Side> current = state.game_input.indicator_side) {
    const Side c = *current;
    if (shows(f, opposite_side(c)) && request != opposite_side(c)) {
      // The driver has flipped the lever: manual control takes priority for this request.
      let_go_of_indicator(state, c);
      config::interventions::note_manual_override(state.game_input.journal, indicator_control(c));
      state.game_input.indicator_side.reset();
      suppressed = request;
      return;
    }
    const auto owned = state.game_input.journal.owned.find(indicator_control(c));
    if (request == c && owned != state.game_input.journal.owned.end() && owned->second.seen_target &&
        owned->second.target == config::ControlValue{true} && !shows(f, c)) {
      // The driver has cancelled the indicator: it stays off while this request lasts.
      let_go_of_indicator(state, c);
      config::interventions::forget_control(state.game_input.journal, indicator_control(c));
      state.game_input.indicator_side.reset();
      suppressed = request;
    }
  }
  if (!request || request == suppressed) {
    signal_off(state, t);
    return;
  }
  const Side r = *request;
  const Side other = opposite_side(r);
  if (state.game_input.indicator_side != r) {
    if (!shows(f, Side::left) && !shows(f, Side::right)) {
      (void)state.set_indicator(r);
      state.decisions.signal_retry_at = t;
      state.decisions.signal_count = 0;
    } else {
      const bool honoured = state.game_input.indicator_side == other || journal_owns(state, other) ||
                            journal_releasing(state, other) || own_signal_being_released(state, f, r);
      if (!honoured) {
        signal_off(state, t);
        return;
      }
      (void)state.set_indicator(r);
      state.decisions.signal_retry_at = t;
      state.decisions.signal_count = 0;
    }
  }

  if (shows(f, r)) return;  // confirmed
  const bool way_clear = !shows(f, other) || journal_releasing(state, other);
  if (t >= state.decisions.signal_retry_at && state.decisions.signal_count < kConfirmPresses && !hazards && way_clear) {
    (void)state.link->set_button(indicator_hold(r), false);
    SectionActions confirm;
    confirm.press(indicator_toggle(r), 0.15, kConfirmIntervalS);
    if (actuate(state, t, confirm).refused.empty()) {
      ++state.decisions.signal_count;
      state.decisions.signal_retry_at = t + kConfirmRetryS;
    }
  }
}

}  // namespace drovara::drive::sections
