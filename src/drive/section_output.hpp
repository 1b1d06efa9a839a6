#pragma once
// What a control-step section asks of the world besides its axes and caps: timed presses of game
// buttons, event-log lines and journal entries, in the order the section decided them. Sections
// only fill this record; the actuator (step_actuator.hpp) carries it out, so a section does no
// I/O of its own and can be tested on plain structs.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/interventions.hpp"

namespace drovara::drive {

// The side of a turn indicator.
enum class Side : std::uint8_t { left, right };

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

// The autopilot's indicator goes to `side` (none: off), with the journal entries and button ups
// that go with a change of side.
struct IndicatorSwitch {
  std::optional<Side> side;
  friend bool operator==(const IndicatorSwitch&, const IndicatorSwitch&) = default;
};
// The driver took the autopilot's indicator of `side` over: its toggle and hold go up, the journal
// hands the control to the driver (flipped the lever: an override; cancelled it: forgotten) and
// the side is no longer the autopilot's.
struct IndicatorToDriver {
  Side side = Side::left;
  bool flipped = false;
  friend bool operator==(const IndicatorToDriver&, const IndicatorToDriver&) = default;
};
// The button up of a game input, whatever the autopilot holds.
struct ButtonUp {
  std::string input;
  friend bool operator==(const ButtonUp&, const ButtonUp&) = default;
};

using StepEffect = std::variant<Announce, JournalApplied, JournalRelease, HazardsByAutopilot, IndicatorSwitch,
                                IndicatorToDriver, ButtonUp>;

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

namespace sections {

// What a section asks of the tick's speed: a lower cap with its reason, a brake demand and the
// flags it raises. Requests compose as StepContext::lower_cap and a maximum of the brake demand
// do, so a section may ask several times.
struct SpeedRequest {
  std::optional<double> cap;  // m/s; set only below what the part was given
  std::string cap_reason;
  double brake_demand = 0;  // 0..1
  double decel_demand = 0;  // m/s^2 the truck is asked to slow by; the step finds the pedal for it
  bool stop_requested = false;
  bool gps_speed_hold = false;

  void lower_cap(double c, std::string_view reason) {
    if (!(c < cap.value_or(std::numeric_limits<double>::infinity()))) return;
    cap = c;
    cap_reason = std::string(reason);
  }
  void demand_brake(double b) { brake_demand = std::max(brake_demand, b); }
  void demand_decel(double a) { decel_demand = std::max(decel_demand, a); }
};

}  // namespace sections
}  // namespace drovara::drive
