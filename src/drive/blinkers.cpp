// The turn indicators. Without GPS drive they follow a sustained yaw rate; under GPS drive they
// follow the drive's signal request, confirm that the game shows it, and stand back for good
// while the driver overrides the request.

#include <array>
#include <cmath>
#include <string>

#include "drive/autopilot_state.hpp"
#include "drive/gps_section.hpp"
#include "drive/section_actions.hpp"
#include "drive/step_actuator.hpp"
#include "drive/step_sections.hpp"

namespace drovara::drive {
namespace sections {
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

IndicatorJournalView& view_of(std::array<IndicatorJournalView, 2>& views, Side s) {
  return views[s == Side::left ? 0 : 1];
}

// The tick's record of the GPS indicators: the autopilot's side and what the journal holds, as
// the actions decided so far will leave them.
struct IndicatorTick {
  const GpsIndicatorInputs& in;
  GpsIndicatorMemory& m;
  GpsIndicatorOutput& out;
  std::optional<Side> current;
  std::array<IndicatorJournalView, 2> journal;

  // A change of side asks the journal to release the old one.
  void switch_to(std::optional<Side> side) {
    if (side == current) return;
    if (current) {
      IndicatorJournalView& old = view_of(journal, *current);
      old.releasing = old.releasing || old.owned;
    }
    if (side) view_of(journal, *side).owned = true;
    out.actions.effect(IndicatorSwitch{side});
    current = side;
  }
  void signal_off() {
    const bool was_on = current.has_value();
    switch_to(std::nullopt);
    if (was_on) {
      m.signal_retry_at = in.now;
      m.signal_count = 0;
    }
  }
  void signal(Side r) {
    switch_to(r);
    m.signal_retry_at = in.now;
    m.signal_count = 0;
  }
  // The indication showing is the autopilot's own signal of side `r`, which it is about to release.
  bool own_signal_being_released(Side r) {
    const IndicatorJournalView& j = view_of(journal, r);
    return j.switched_on && j.releasing && shows(in.frame, r) && !shows(in.frame, opposite_side(r));
  }
};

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

GpsIndicatorOutput gps_turn_indicators(const GpsIndicatorInputs& in, GpsIndicatorMemory& m) {
  GpsIndicatorOutput out;
  if (!in.auto_blinkers) return out;
  // The tick's own status word and request: the drive's lane changes, the turn ahead and the
  // service stop's turn-in, as the GPS section left them.
  const std::string_view word = in.gps_status;
  if (word == "DRIVER" || word == "LANE KEEP" || word == "WAIT MATCH") return out;
  const shm::TelemetrySnapshot& f = in.frame;
  const double t = in.now;
  const bool hazards = shm::truck_flag(f, "hazard_warning");
  const std::optional<Side> request = hazards ? std::nullopt : side_of_word(in.request);
  std::optional<Side>& suppressed = m.other_signal_side;
  IndicatorTick tick{in, m, out, in.indicator_side, {in.left, in.right}};

  if (suppressed && request != suppressed) suppressed.reset();
  if (const std::optional<Side> current = tick.current) {
    const Side c = *current;
    if (shows(f, opposite_side(c)) && request != opposite_side(c)) {
      // The driver has flipped the lever: manual control takes priority for this request.
      out.actions.effect(IndicatorToDriver{c, true});
      tick.current.reset();
      suppressed = request;
      return out;
    }
    if (request == c && view_of(tick.journal, c).seen_on && !shows(f, c)) {
      // The driver has cancelled the indicator: it stays off while this request lasts.
      out.actions.effect(IndicatorToDriver{c, false});
      view_of(tick.journal, c) = IndicatorJournalView{};
      tick.current.reset();
      suppressed = request;
    }
  }
  if (!request || request == suppressed) {
    tick.signal_off();
    return out;
  }
  const Side r = *request;
  const Side other = opposite_side(r);
  if (tick.current != r) {
    if (!shows(f, Side::left) && !shows(f, Side::right)) {
      tick.signal(r);
    } else {
      const IndicatorJournalView& o = view_of(tick.journal, other);
      const bool honoured = tick.current == other || o.owned || o.releasing || tick.own_signal_being_released(r);
      if (!honoured) {
        tick.signal_off();
        return out;
      }
      tick.signal(r);
    }
  }

  if (shows(f, r)) return out;  // confirmed
  const bool way_clear = !shows(f, other) || view_of(tick.journal, other).releasing;
  if (t >= m.signal_retry_at && m.signal_count < kConfirmPresses && !hazards && way_clear) {
    out.actions.effect(ButtonUp{indicator_hold(r)});
    out.actions.press(indicator_toggle(r), 0.15, kConfirmIntervalS);
    GpsIndicatorMemory pressed = m;
    ++pressed.signal_count;
    pressed.signal_retry_at = t + kConfirmRetryS;
    out.memory_if_pressed = pressed;
  }
  return out;
}

void settle_gps_turn_indicators(const GpsIndicatorOutput& out, const ActuationReport& report,
                                GpsIndicatorMemory& memory) {
  if (out.memory_if_pressed && report.refused.empty()) memory = *out.memory_if_pressed;
}

}  // namespace sections

namespace autopilot {
namespace {

sections::IndicatorJournalView journal_view(const AutopilotState& state, const shm::TelemetrySnapshot& f,
                                            std::string_view control) {
  const config::InterventionJournal& j = state.game_input.journal;
  sections::IndicatorJournalView view;
  const auto owned = j.owned.find(std::string(control));
  view.owned = owned != j.owned.end();
  view.releasing = j.pending.contains(std::string(control));
  if (!view.owned) return view;
  const bool on = owned->second.target == config::ControlValue{true};
  view.seen_on = owned->second.seen_target && on;
  view.switched_on = j.scope && *j.scope == session_scope_of(f) && owned->second.baseline == config::ControlValue{false} && on;
  return view;
}

}  // namespace

sections::GpsIndicatorInputs gps_indicator_inputs(const AutopilotState& state, const StepContext& ctx) {
  sections::GpsIndicatorInputs in{ctx.frame};
  in.now = ctx.now;
  in.auto_blinkers = ctx.features.auto_blinkers;
  in.gps_status = ctx.gps_tick ? ctx.gps_tick->status : state.gps.status;
  in.request = state.step.gps_section.indicator_request;
  in.indicator_side = state.game_input.indicator_side;
  in.left = journal_view(state, ctx.frame, sections::indicator_control(Side::left));
  in.right = journal_view(state, ctx.frame, sections::indicator_control(Side::right));
  return in;
}

void gps_turn_indicators(AutopilotState& state, StepContext& ctx) {
  GpsIndicatorMemory& m = state.step.gps_indicators;
  const sections::GpsIndicatorOutput out = sections::gps_turn_indicators(gps_indicator_inputs(state, ctx), m);
  sections::settle_gps_turn_indicators(out, actuate(state, ctx.now, out.actions), m);
}

}  // namespace autopilot
}  // namespace drovara::drive
