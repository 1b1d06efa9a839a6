// Pressing the game's buttons on the autopilot's behalf: every press is booked so that a toggle
// is not pressed twice in quick succession and every press is released on time. The indicators
// the autopilot switches are journalled so that the release clean-up can put them back, and a
// driver who presses an input through the control interface takes the matching automation over.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "drive/autopilot_state.hpp"

#include "drive/driving_helpers.hpp"
namespace drovara::drive {
namespace {

using autopilot::kNeverPressed;
using autopilot::push_history;
// A driver who touches the retarder keeps the automatic retarder idle this long.
constexpr double kRetarderPauseS = 0.7;

double last_press_of(const AutopilotState& s, const std::string& name) {
  const auto it = s.game_input.last_pressed.find(name);
  return it == s.game_input.last_pressed.end() ? kNeverPressed : it->second;
}

// The booked button down shared by every timed press: refused while a press of the input is
// still held or within its minimum interval; nothing is booked when the link fails.
util::Result<bool> book_press(AutopilotState& s, double now, const std::string& name, double hold_s,
                              double min_interval_s) {
  if (s.game_input.held_inputs.count(name) != 0) return false;
  if (min_interval_s > now - last_press_of(s, name)) return false;
  if (auto down = s.link->set_button(name, true); !down) return util::fail(shm::display_error(down.error()));
  s.game_input.held_inputs[name] = now + hold_s;
  s.game_input.last_pressed[name] = now;
  return true;
}

char side_letter(Side side) { return side == Side::left ? 'l' : 'r'; }
std::string blinker_input(Side side) { return std::string(1, side_letter(side)) + "blinker"; }
std::string blinker_hold_input(Side side) { return blinker_input(side) + "h"; }
const char* indicator_id(Side side) { return side == Side::left ? "left_indicator" : "right_indicator"; }

// Button up of an input the autopilot may hold; the book is updated whatever the link says.
void release_if_held(AutopilotState& s, const std::string& name) {
  if (s.game_input.held_inputs.erase(name) != 0) (void)s.link->set_button(name, false);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void mark_manual(AutopilotState& s, std::string_view id) { config::interventions::note_manual_override(s.game_input.journal, id); }

void switch_off_after_takeover(AutopilotState& s, std::string_view feature) {
  if (config::feature_value(s.features, feature) != true) return;
  if (feature == "auto_blinkers") s.release_blinkers();
  config::set_feature_value(s.features, feature, false);
  autopilot::push_event(s.event_log,
                        fmt::format("{} OFF \u2014 manual control; re-enable explicitly to resume", feature));
  s.ask_config_save();  // the switch-off survives a restart; a failure is an event line
}

void indicator_taken_over(AutopilotState& s, Side side) {
  if (s.game_input.indicator_side) (void)s.set_indicator(std::nullopt);
  mark_manual(s, indicator_id(side));
  switch_off_after_takeover(s, "auto_blinkers");
  s.step.signal_side.reset();
}

}  // namespace

util::Result<bool> AutopilotState::press_timed(double now, std::string_view name, double hold_s,
                                               double min_interval_s) {
  if (!tick_state.buttons_supported) return false;
  auto pressed = book_press(*this, now, std::string(name), hold_s, min_interval_s);
  if (!pressed || !*pressed) return pressed;
  if (const auto text = autopilot::kept_change_text(name)) config::interventions::push_recent(game_input.journal, *text);
  return true;
}

util::Status AutopilotState::set_indicator(std::optional<Side> side) {
  if (side == game_input.indicator_side) return {};
  if (const std::optional<Side> old = game_input.indicator_side) {
    release_if_held(*this, blinker_input(*old));
    (void)link->set_button(blinker_hold_input(*old), false);
    config::interventions::request_release(game_input.journal, indicator_id(*old));
    // The clean-up leaves the old side alone for a moment: the game needs the time to show the
    // indicator going off on its own when the other side takes over.
    if (const auto entry = game_input.journal.pending.find(indicator_id(*old)); entry != game_input.journal.pending.end()) {
      entry->second.next_attempt_at = tick_state.tick_time + (side ? 0.35 : 0.25);
    }
    game_input.indicator_side.reset();
  }
  if (side) {
    // The indicator itself goes on with the control step's tap of the blinker input.
    (void)link->set_button(blinker_hold_input(*side), false);
    config::interventions::record_applied(game_input.journal, indicator_id(*side), config::ControlValue{false},
                                          config::ControlValue{true});
    game_input.indicator_side = side;
  }
  return {};
}

void AutopilotState::release_blinkers() {
  (void)set_indicator(std::nullopt);
  for (Side side : {Side::left, Side::right}) (void)link->set_button(blinker_hold_input(side), false);
  for (Side side : {Side::left, Side::right}) {
    release_if_held(*this, blinker_input(side));
    config::interventions::request_release(game_input.journal, indicator_id(side));
    if (const auto entry = game_input.journal.pending.find(indicator_id(side)); entry != game_input.journal.pending.end()) {
      entry->second.next_attempt_at = std::max(entry->second.next_attempt_at, tick_state.tick_time + 0.2);
    }
  }
  step.signal_side.reset();
  step.gps_indicators.other_signal_side.reset();
  step.gps_indicators.signal_count = 0;
  gps.left_blinker_mark = false;
  gps.right_blinker_mark = false;
}

void AutopilotState::on_user_press(std::string_view name, double now) {
  if (starts_with(name, "retarder")) {
    mark_manual(*this, "retarder");
    game_input.retarder_owned = false;
    game_input.retarder_pause_until = tick_state.tick_time + kRetarderPauseS;
  } else if (name == "motorbrake" || name == "engbrakeup" || name == "engbrakedwn" || name == "engbraketog" ||
             name == "engbrakeauto") {
    release_if_held(*this, "motorbrake");
    mark_manual(*this, "engine_brake");
    switch_off_after_takeover(*this, "auto_engine_brake");
  } else if (starts_with(name, "cruiectrl")) {
    mark_manual(*this, "cruise");
  } else if (name == "parkingbrake") {
    mark_manual(*this, "parking_brake");
  } else if (starts_with(name, "lblinker")) {
    indicator_taken_over(*this, Side::left);
  } else if (starts_with(name, "rblinker")) {
    indicator_taken_over(*this, Side::right);
  } else if (name == "flasher4way") {
    mark_manual(*this, "hazards");
    step.hazards_by_autopilot = false;
  } else if (name == "light" || name == "hblight" || name == "lighton" || name == "lightoff" || name == "lightpark") {
    if (features.auto_lights || features.auto_high_beam) {
      game_input.lights_paused_until = now + settings.lights_manual_pause_s;
      autopilot::push_event(event_log,
                            fmt::format("manual lights - auto lights paused {:.0f} min", settings.lights_manual_pause_s / 60.0));
    }
  }
}

namespace autopilot {

void hand_indicator_to_driver(AutopilotState& state, Side side, bool flipped) {
  release_if_held(state, blinker_input(side));
  (void)state.link->set_button(blinker_hold_input(side), false);
  if (flipped) {
    config::interventions::note_manual_override(state.game_input.journal, indicator_id(side));
  } else {
    config::interventions::forget_control(state.game_input.journal, indicator_id(side));
  }
  state.game_input.indicator_side.reset();
}

std::optional<std::string_view> kept_change_text(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTexts{{
      {"light", "Lights changed (kept on OFF)"},
      {"hblight", "High beams changed (kept on OFF)"},
      {"ignitionon", "Engine power switched on (kept on OFF)"},
      {"ignitionstrt", "Engine start requested"},
  }};
  for (const auto& [input, text] : kTexts) {
    if (input == name) return text;
  }
  return std::nullopt;
}

void remove_motorbrake_entry(AutopilotState& state) { state.game_input.held_inputs.erase("motorbrake"); }

bool take_retarder_override(AutopilotState& state) { return state.game_input.journal.manual.erase("retarder") != 0; }

void record_throttle_command(AutopilotState& state, double value) {
  state.step.outputs.last_throttle_cmd = value;
  push_history(state.step.outputs.throttle_history, value);
}

void record_brake_command(AutopilotState& state, double value) {
  state.step.outputs.last_brake_cmd = value;
  push_history(state.step.outputs.brake_history, value);
}

}  // namespace autopilot
}  // namespace drovara::drive
