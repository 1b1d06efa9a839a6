/*
 * Walks a section's action list once, carrying out plain effects at once and sending press
 * requests to the state's timed press. Effects attached to a press run only after it went down, so
 * the journal and indicator state they change never reflect a refused press.
 */
#include "drive/step_actuator.hpp"

#include "drive/autopilot_state.hpp"

namespace drovara::drive {
namespace {

void apply(AutopilotState& s, const StepEffect& effect) {
  // The final branch takes whatever alternative is left and releases its button, so a new effect
  // type needs its own branch above it.
  std::visit(
      [&s](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Announce>) {
          if (s.event_log) autopilot::push_event(*s.event_log, e.text);
        } else if constexpr (std::is_same_v<E, JournalApplied>) {
          config::interventions::record_applied(s.game_input.journal, e.control, e.from, e.to);
        } else if constexpr (std::is_same_v<E, JournalRelease>) {
          config::interventions::request_release(s.game_input.journal, e.control);
          // The release is requested first because the delay is set on its pending journal entry;
          // without such an entry the delay is dropped.
          if (e.not_before) {
            if (const auto entry = s.game_input.journal.pending.find(e.control); entry != s.game_input.journal.pending.end()) {
              entry->second.next_attempt_at = *e.not_before;
            }
          }
        } else if constexpr (std::is_same_v<E, HazardsByAutopilot>) {
          s.step.hazards_by_autopilot = e.value;
        } else if constexpr (std::is_same_v<E, IndicatorSwitch>) {
          (void)s.set_indicator(e.side);
        } else if constexpr (std::is_same_v<E, IndicatorToDriver>) {
          autopilot::hand_indicator_to_driver(s, e.side, e.flipped);
        } else {
          (void)s.link->set_button(e.input, false);
        }
      },
      effect);
}

}  // namespace

ActuationReport actuate(AutopilotState& state, double now, const SectionActions& actions) {
  ActuationReport report;
  for (const StepAction& action : actions.actions) {
    if (const auto* effect = std::get_if<StepEffect>(&action)) {
      apply(state, *effect);
      continue;
    }
    const auto& p = std::get<PressRequest>(action);
    // A link error is no error for a section: like a refusal, the press is asked for again.
    const auto down = state.press_timed(now, p.input, p.hold_s, p.min_interval_s);
    // Tests the link error before reading the value; either failure skips this press's effects,
    // but later actions still run.
    if (!down || !*down) {
      report.refused.push_back(p.input);
      continue;
    }
    for (const StepEffect& e : p.if_pressed) apply(state, e);
  }
  return report;
}

}  // namespace drovara::drive
