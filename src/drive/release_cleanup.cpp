// Giving back the game switches the autopilot latched: the retarder, the indicators, the hazards,
// the game's cruise control and the parking brake go back to the value they had before, and only
// the game's telemetry, as the journal observes it, confirms that they did.

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "drive/autopilot_state.hpp"
#include "drive/driving_helpers.hpp"
#include "shm/journal_frame.hpp"

namespace drovara::drive {
namespace {

namespace iv = config::interventions;

using autopilot::kNeverPressed;
constexpr double kConfirmAfterS = 0.2;      // the restored value must show this long ...
constexpr std::uint32_t kConfirmFrames = 2;  // ... and in this many distinct frames
constexpr std::uint32_t kMaxAttempts = 4;    // the entry gives up once more presses than this fall due
// The wait between attempts is longer than kPressIntervalS, so this cleanup's own retries never
// fall inside the minimum gap between presses; a press of the same input made elsewhere can.
constexpr double kRetryAfterS = 0.5;
constexpr double kPressHoldS = 0.15;
constexpr double kPressIntervalS = 0.35;

const std::uint32_t* level_of(const config::ControlValue& v) { return std::get_if<std::uint32_t>(&v); }

bool restored(std::string_view id, const std::optional<config::ControlValue>& observed,
              const config::ControlValue& restore) {
  // A control without an observed value never counts as restored, so its entry can only run into
  // the time limit.
  if (!observed) return false;
  // The retarder counts as restored at or below its old level.
  if (id == "retarder" && level_of(restore) != nullptr && level_of(*observed) != nullptr) {
    return *level_of(*observed) <= *level_of(restore);
  }
  // Values of different types compare unequal, so a level never matches an on/off value.
  return *observed == restore;
}

std::string confirmed_text(std::string_view id, const config::ControlValue& observed) {
  if (id == "retarder" && level_of(observed) != nullptr) return fmt::format("level {}", *level_of(observed));
  const bool* on = std::get_if<bool>(&observed);
  return on != nullptr && *on ? "ON (previous state)" : "OFF";
}

std::string observed_text(const std::optional<config::ControlValue>& observed) {
  return observed ? config::control_value_text(*observed) : "None";
}

// The game input that moves the control back towards `restore`; none for a control without one.
std::optional<std::string> restoring_input(const config::JournalledControlDef& def,
                                           const config::ControlValue& restore) {
  if (def.id == "retarder") {
    const auto* level = level_of(restore);
    // Level 0 has an input of its own. Any other level is approached with one step down per
    // attempt: from 3 back to 1 takes two attempts.
    return std::string(level != nullptr && *level == 0 ? "retarder0" : "retarderdown");
  }
  if (def.input) return std::string(*def.input);
  return std::nullopt;
}

// Here target is the switched-on value and baseline the one to go back to, whereas entry.target in
// release_cleanup is the value to go back to.
struct LatchedSwitch {
  const char* id;
  bool latched;
  config::ControlValue baseline;
  config::ControlValue target;
};

}  // namespace

// Presses nothing itself: it enters latched switches that the journal does not own yet and then
// asks for the release of everything owned. The presses and their confirmation happen in
// release_cleanup, pass by pass.
void AutopilotState::restore_toggles(double now) {
  if (tick_state.last_frame) {
    const config::SessionScope scope = autopilot::session_scope_of(*tick_state.last_frame);
    // Compared before observe_journal_session runs, against the scope held until then. An empty
    // game means no session was seen yet, so the first frame is not a change.
    const bool scope_changed = !tick_state.journal_scope.game.empty() && tick_state.journal_scope != scope;
    observe_journal_session(*tick_state.last_frame);
    if (autopilot::take_retarder_override(*this)) {
      // With ownership dropped, the loop below adds no new retarder entry.
      game_input.retarder_owned = false;
      game_input.retarder_pause_until = now + 0.7;
    }
    if (scope_changed) {
      // Nothing of an old game session is recorded or released into the new one.
      game_input.retarder_owned = false;
      step.hazards_by_autopilot = false;
      step.signal_side.reset();
      step.gps_indicators.other_signal_side.reset();
      game_input.indicator_side.reset();
      return;
    }
  }

  const std::array<LatchedSwitch, 4> latched{{
      {"retarder", game_input.retarder_owned, config::ControlValue{0u}, config::ControlValue{1u}},
      {"left_indicator", step.signal_side == Side::left, config::ControlValue{false}, config::ControlValue{true}},
      {"right_indicator", step.signal_side == Side::right, config::ControlValue{false}, config::ControlValue{true}},
      {"hazards", step.hazards_by_autopilot, config::ControlValue{false}, config::ControlValue{true}},
  }};
  for (const auto& sw : latched) {
    // A control the journal already owns keeps the baseline recorded there; entering it again with
    // the fixed off value could lose a different previous state.
    if (!sw.latched || game_input.journal.owned.contains(sw.id)) continue;
    const auto observed = game_input.journal.observed.find(sw.id);
    const bool known = observed != game_input.journal.observed.end() && observed->second.has_value();
    // The observed value is recorded where there is one: a retarder seen at level 3 is entered
    // with 3, an unseen one with the assumed 1.
    iv::record_applied(game_input.journal, sw.id, sw.baseline, known ? *observed->second : sw.target);
  }
  iv::release_all_owned(game_input.journal);
}

// Works on tick_time, last_frame and buttons_supported, which must be set for the current frame
// beforehand. A final pass does everything except hand control back to the game.
void AutopilotState::release_cleanup(bool final_pass) {
  if (!tick_state.last_frame) return;
  const double now = tick_state.tick_time;
  const std::uint32_t frame_no = tick_state.last_frame->frame;
  const bool buttons = tick_state.buttons_supported;
  iv::observe_controls(game_input.journal, shm::journal_frame(*tick_state.last_frame));

  bool pressed_any = false;
  if (tick_state.last_frame->paused || !tick_state.last_frame->input_attached) {
    // Entries wait without pressing and without ageing until the game runs again.
    for (auto& [id, entry] : game_input.journal.pending) {
      // The attempts made so far are kept, so a pause restarts the clocks but does not grant
      // additional presses.
      entry.started_at.reset();
      entry.matched_since.reset();
      entry.next_attempt_at = kNever;
      entry.matched_frames = 0;
    }
  } else {
    // The ids are copied because a confirmed entry is erased from pending inside the loop.
    std::vector<std::string> ids;
    for (const auto& [id, entry] : game_input.journal.pending) ids.push_back(id);
    for (const auto& id : ids) {
      const auto it = game_input.journal.pending.find(id);
      if (it == game_input.journal.pending.end()) continue;
      config::PendingRelease& entry = it->second;
      // Evaluated at most once per telemetry frame after the request or the last command.
      const auto acted_frame = entry.command_frame ? entry.command_frame : entry.requested_frame;
      if (entry.state != "pending" || acted_frame == frame_no) continue;
      const config::JournalledControlDef* def = iv::journalled_control(id);
      if (def == nullptr) continue;

      const double started = entry.started_at.value_or(now);
      const auto observed_it = game_input.journal.observed.find(id);
      const std::optional<config::ControlValue> observed =
          observed_it == game_input.journal.observed.end() ? std::nullopt : observed_it->second;
      const bool match = restored(id, observed, entry.target);

      entry.started_at = started;
      if (!match) {
        entry.matched_since.reset();
        entry.matched_frames = 0;
      } else {
        const double since = entry.matched_since.value_or(now);
        // Several passes may see the same frame, so the count rises only when the frame number
        // differs. Example: a match first seen at 10.00 s counts 1, a new frame at 10.05 s makes 2
        // but is too early, and a matching frame at 10.25 s confirms.
        const std::uint32_t count = entry.matched_frames + (entry.match_frame != frame_no ? 1u : 0u);
        if (now - since >= kConfirmAfterS && count >= kConfirmFrames) {
          iv::push_recent(game_input.journal, fmt::format("{}: game confirmed {}", def->label, confirmed_text(id, *observed)));
          game_input.journal.owned.erase(id);
          // The reference entry dangles after this erase, so the loop must move on without
          // touching it.
          game_input.journal.pending.erase(it);
          iv::save_journal(game_input.journal);
          continue;
        }
        entry.matched_since = since;
        entry.match_frame = frame_no;
        entry.matched_frames = count;
      }

      // Checked after the confirmation, so a value confirmed in this very pass still wins.
      // Attempts fall due 0.5 s apart; after the fifth, the next due time ends the entry unless
      // the time limit came first.
      if (now - started > kCleanupGiveUpAfterS || (entry.attempts > kMaxAttempts && now >= entry.next_attempt_at)) {
        // The entry stays in pending under this state; later passes skip it and cleanup_settled no
        // longer waits for it.
        entry.state = "unconfirmed";
        iv::push_recent(game_input.journal,
                        fmt::format("{}: OFF cleanup unconfirmed; observed {}", def->label, observed_text(observed)));
        continue;
      }

      // A matching value only needs time to be confirmed; another press could move the control
      // away again.
      if (match || !observed || now < entry.next_attempt_at) continue;
      const auto input = restoring_input(*def, entry.target);
      if (!input) continue;  // no game input: the driver or the journal settles it
      if (id == "retarder") {
        if (const auto* level = level_of(*observed)) {
          entry.expected_from = *level;
          // From level 3, "retarderdown" is expected to show 2 and "retarder0" to show 0; the
          // guard keeps the unsigned level from wrapping below 0.
          entry.expected_to = *input == "retarder0" ? 0u : (*level > 0 ? *level - 1 : 0u);
        }
      }
      entry.command_frame = frame_no;
      entry.next_attempt_at = now + kRetryAfterS;
      // The attempt counts and is saved before the button is tried, so missing button support or a
      // refused press uses up attempts too.
      ++entry.attempts;
      iv::save_journal(game_input.journal);

      bool down = false;
      if (buttons) {
        const auto last = game_input.last_pressed.find(*input);
        const double last_at = last == game_input.last_pressed.end() ? kNeverPressed : last->second;
        // An input still held down, or pressed less than 0.35 s ago by anyone who records it in
        // last_pressed, is left alone until the next attempt.
        if (game_input.held_inputs.count(*input) == 0 && now - last_at >= kPressIntervalS) {
          if (link->set_button(*input, true)) {
            game_input.held_inputs[*input] = now + kPressHoldS;  // the tick sends the button up
            game_input.last_pressed[*input] = now;
            down = true;
            pressed_any = true;
          } else {
            (void)link->set_button(*input, false);
          }
        }
      }
      iv::push_recent(game_input.journal, fmt::format("{}: restore requested{}", def->label, down ? "" : " - retry pending"));
    }

    if (!game_input.journal.pending.empty()) {
      bool any_pending = false;
      for (const auto& [id, entry] : game_input.journal.pending) any_pending = any_pending || entry.state == "pending";
      // Reads "unconfirmed" only once no entry is still being worked on; a single pending one
      // keeps the whole cleanup pending.
      game_input.journal.cleanup_state = any_pending ? "pending" : "unconfirmed";
    } else if (game_input.journal.cleanup_state != "idle") {
      game_input.journal.cleanup_state = "complete";
    }
  }
  if (pressed_any) game_input.cleanup_holds_control = true;
  // Ownership follows the journal from here on, so a latched retarder has to be entered by
  // restore_toggles first or its flag is lost.
  game_input.retarder_owned = game_input.journal.owned.contains("retarder");

  // A button pressed in this pass is in held_inputs, so control goes back in a later pass at the
  // earliest, after the button up.
  if (!final_pass && !engagement.engaged && !braking.independent_braking_active && game_input.held_inputs.empty()) {
    if (link->release_if_no_buttons()) {
      game_input.cleanup_holds_control = false;
      braking.braking_handback_pending = false;
    }
  }
}

// Meant to be repeated with fresh frames until it returns true. Due buttons go up before the
// cleanup runs, because a held input blocks both its next press and the hand-back.
bool AutopilotState::settle_cleanup_pass(const shm::TelemetrySnapshot& frame, double t) {
  tick_state.tick_time = t;
  tick_state.last_frame = frame;
  tick_state.buttons_supported = (frame.capabilities & shm::kCapInputButtons) != 0;
  // A button up that fails is tried again on the next pass.
  (void)release_due_buttons(t);
  release_cleanup(false);
  return cleanup_settled();
}

// Settled does not mean restored: entries given up as unconfirmed count as settled, while a button
// still down does not.
bool AutopilotState::cleanup_settled() const {
  if (!game_input.held_inputs.empty()) return false;
  for (const auto& entry : game_input.journal.pending) {
    if (entry.second.state == "pending") return false;
  }
  return true;
}

}  // namespace drovara::drive
