#pragma once
// Plain structs for running one control-step law on hand-made frames: a frame with every channel
// present and every truck flag off, the settings and tuning, and a stand-in for the step's
// actuator that carries out the law's requests the way the game input does (a press is refused
// without buttons, while the same input is still held, sooner than its minimum interval after
// its last press, or when the test makes it fail). No controller state, no game link.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "config/tuning.hpp"
#include "drive/section_output.hpp"
#include "drive/step_actuator.hpp"
#include "drive/tick_inputs.hpp"
#include "support/fake_game_link.hpp"

namespace drovara::drive::test {

inline void set_flag(shm::TelemetrySnapshot& f, std::string_view name, bool on) {
  const auto bit = shm::truck_flag_bit(name);
  if (!bit) return;
  if (on) {
    f.truck_flags |= 1u << *bit;
  } else {
    f.truck_flags &= ~(1u << *bit);
  }
}

// The tick's speed after a section's request, from a cap of `cap`, as the glue applies it.
struct AppliedSpeed {
  double cap = 0;
  std::optional<std::string> cap_reason;
  double brake_demand = 0;
  double decel_demand = 0;  // m/s^2
  bool stop_requested = false;
  bool gps_speed_hold = false;
};
inline AppliedSpeed applied(const sections::SpeedRequest& request, double cap) {
  AppliedSpeed a;
  a.cap = cap;
  if (request.cap && *request.cap < cap) {
    a.cap = *request.cap;
    a.cap_reason = request.cap_reason;
  }
  a.brake_demand = request.brake_demand;
  a.decel_demand = request.decel_demand;
  a.stop_requested = request.stop_requested;
  a.gps_speed_hold = request.gps_speed_hold;
  return a;
}

struct PlainActuator {
  bool buttons = true;
  std::set<std::string> failing;  // inputs whose press fails as a link error would
  std::set<std::string> held;
  std::map<std::string, double> last_press;
  std::vector<std::string> pressed;  // inputs that went down, in order
  std::vector<std::string> events;
  std::set<std::string> owned;    // controls the journal records as the autopilot's
  std::set<std::string> pending;  // controls whose release the journal was asked for
  bool hazards_by_autopilot = false;
  std::map<std::string, double> release_not_before;  // releases asked to wait, by control

  ActuationReport apply(double now, const SectionActions& out) {
    ActuationReport report;
    for (const StepAction& a : out.actions) {
      if (const auto* e = std::get_if<StepEffect>(&a)) {
        effect(*e);
        continue;
      }
      const auto& p = std::get<PressRequest>(a);
      const auto last = last_press.find(p.input);
      const bool too_soon = last != last_press.end() && p.min_interval_s > now - last->second;
      if (!buttons || held.contains(p.input) || too_soon || failing.contains(p.input)) {
        report.refused.push_back(p.input);
        continue;
      }
      held.insert(p.input);
      last_press[p.input] = now;
      pressed.push_back(p.input);
      for (const StepEffect& e : p.if_pressed) effect(e);
    }
    return report;
  }
  // Lets go of every held input, as the tick does once their hold time has passed.
  void release_held() { held.clear(); }

 private:
  void effect(const StepEffect& e) {
    if (const auto* n = std::get_if<Announce>(&e)) events.push_back(n->text);
    if (const auto* j = std::get_if<JournalApplied>(&e)) owned.insert(j->control);
    if (const auto* r = std::get_if<JournalRelease>(&e)) {
      pending.insert(r->control);
      if (r->not_before) release_not_before[r->control] = *r->not_before;
    }
    if (const auto* h = std::get_if<HazardsByAutopilot>(&e)) hazards_by_autopilot = h->value;
  }
};

struct LawRig {
  shm::TelemetrySnapshot frame = testing::live_frame();
  config::Settings settings;
  config::TuningConfig tuning;
  PlainActuator actuator;

  LawRig() { frame.speed_ms = 0.0f; }

  TickInputs inputs(double now, const config::Features& features) const {
    TickInputs in(frame);
    in.now = now;
    in.v = frame.speed_ms;
    in.features = features;
    return in;
  }
  std::vector<std::string> presses() const { return actuator.pressed; }
  std::vector<std::string> events() const { return actuator.events; }
  void release_held() { actuator.release_held(); }
};

}  // namespace drovara::drive::test
