#pragma once
// What a control-step section asks of the world besides its axes and caps: timed presses of game
// buttons, event-log lines and journal entries, in the order the section decided them. Sections
// only fill this record; the actuator (step_actuator.hpp) carries it out, so a section does no
// I/O of its own and can be tested on plain structs.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/interventions.hpp"

namespace drovara::drive {

// An event-log line.
struct Announce {
  std::string text;
  friend bool operator==(const Announce&, const Announce&) = default;
};
// The journal notes that the autopilot switched `control` from `from` to `to`.
struct JournalApplied {
  std::string control;
  config::ControlValue from;
  config::ControlValue to;
  friend bool operator==(const JournalApplied&, const JournalApplied&) = default;
};
// The journal asks for the release of a control the autopilot latched.
struct JournalRelease {
  std::string control;
  // The release clean-up acts no earlier than this loop time; none: at its next pass.
  std::optional<double> not_before = std::nullopt;
  friend bool operator==(const JournalRelease&, const JournalRelease&) = default;
};
// The hazard lights now are (or are no longer) the autopilot's to switch off again.
struct HazardsByAutopilot {
  bool value = false;
  friend bool operator==(const HazardsByAutopilot&, const HazardsByAutopilot&) = default;
};

using StepEffect = std::variant<Announce, JournalApplied, JournalRelease, HazardsByAutopilot>;

// A timed press of a game input. `if_pressed` happens only when the button goes down; a press
// the game input refuses (no buttons, still held, too soon) leaves the section's condition as it
// was, so the section asks again on a later tick.
struct PressRequest {
  std::string input;
  double hold_s = 0.15;
  double min_interval_s = 0;
  std::vector<StepEffect> if_pressed;
  friend bool operator==(const PressRequest&, const PressRequest&) = default;
};

using StepAction = std::variant<PressRequest, StepEffect>;

struct SectionActions {
  std::vector<StepAction> actions;  // in the order the section decided them

  void press(std::string_view input, double hold_s, double min_interval_s, std::vector<StepEffect> if_pressed = {}) {
    actions.emplace_back(PressRequest{std::string(input), hold_s, min_interval_s, std::move(if_pressed)});
  }
  void announce(std::string_view text) { actions.emplace_back(StepEffect{Announce{std::string(text)}}); }
  void effect(StepEffect e) { actions.emplace_back(std::move(e)); }
  void append(const SectionActions& more) { actions.insert(actions.end(), more.actions.begin(), more.actions.end()); }

  // The inputs asked for, in order.
  std::vector<std::string> press_names() const {
    std::vector<std::string> out;
    for (const auto& a : actions) {
      if (const auto* p = std::get_if<PressRequest>(&a)) out.push_back(p->input);
    }
    return out;
  }
  // The event lines, counting those of presses as if every press went down.
  std::vector<std::string> announcements() const {
    std::vector<std::string> out;
    const auto add = [&out](const StepEffect& e) {
      if (const auto* n = std::get_if<Announce>(&e)) out.push_back(n->text);
    };
    for (const auto& a : actions) {
      if (const auto* p = std::get_if<PressRequest>(&a)) {
        for (const auto& e : p->if_pressed) add(e);
      } else {
        add(std::get<StepEffect>(a));
      }
    }
    return out;
  }
  bool empty() const { return actions.empty(); }
};

}  // namespace drovara::drive
