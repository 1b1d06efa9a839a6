// The rest-stop, fuel-stop and self-improvement keys: one action on a short press, another on a
// press held at least kLongPress, measured between the session's parse times of the two events.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "deck/deck_seams.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::deck::actions {
namespace {

using util::Json;

constexpr auto kLongPress = std::chrono::milliseconds(500);

// The keyDown's time, taken off the live entry, whose face is sent again after the action.
std::optional<SteadyTime> take_key_press(BackendState& state, const plugin::KeyEvent& event) {
  std::lock_guard lock(state.state_lock);
  const auto it = state.contexts.find(event.context);
  if (it == state.contexts.end() || it->second.generation != event.generation) return std::nullopt;
  it->second.face_cache.reset();
  return std::exchange(it->second.pressed_at, std::nullopt);
}

struct StopPlanner {
  util::Result<Json> (drive::Autopilot::*get)();
  util::Result<Json> (drive::Autopilot::*set)(std::optional<bool>, std::optional<bool>, bool);
};

util::Status run_stop_key(drive::Autopilot& autopilot, const StopPlanner& planner, bool long_press) {
  // An unreadable planner is acted on as an empty status: arm, or switch automatic stops off.
  auto read = (autopilot.*planner.get)();
  const Json status = read ? std::move(*read) : Json::object();
  std::optional<bool> auto_enabled, manual_armed;
  bool snooze = false;
  if (long_press) {
    const Json* on = util::json_member(status, "auto_enabled");
    // A state that cannot be read is switched off, never on.
    auto_enabled = on != nullptr && on->is_boolean() ? !on->get<bool>() : false;
  } else {
    const Json* mode = util::json_member(status, "mode");
    const std::string current = mode != nullptr && mode->is_string() ? mode->get<std::string>() : "idle";
    // Searching or on the way: end the manual search and snooze the planner.
    manual_armed = current == "idle" || current == "snoozed";
    snooze = !*manual_armed;
  }
  auto set = (autopilot.*planner.set)(auto_enabled, manual_armed, snooze);
  return set ? util::Status{} : util::Status(util::unexpected(set.error()));
}

util::Status run_self_improve_key(drive::Autopilot& autopilot, bool long_press) {
  if (long_press) {
    auto reset = autopilot.set_self_improve(std::nullopt, true);
    return reset ? util::Status{} : util::Status(util::unexpected(reset.error()));
  }
  auto read = autopilot.get_self_improve();
  const Json* enabled = read ? util::json_member(*read, "enabled") : nullptr;
  // A switch state that cannot be read is toggled to off, never to on.
  const bool next = enabled != nullptr && enabled->is_boolean() ? !enabled->get<bool>() : false;
  auto set = autopilot.set_self_improve(next, false);
  return set ? util::Status{} : util::Status(util::unexpected(set.error()));
}

}  // namespace

util::Status run_long_press_key(BackendState& state, const plugin::KeyEvent& event, const KeyAction& action,
                                bool& show_ok) {
  show_ok = false;
  if (event.pressed) {
    std::lock_guard lock(state.state_lock);
    const auto it = state.contexts.find(event.context);
    if (it != state.contexts.end() && it->second.generation == event.generation) it->second.pressed_at = event.received_at;
    return {};
  }
  const std::optional<SteadyTime> pressed_at = take_key_press(state, event);
  // A keyUp without its keyDown is a short press; a negative span counts as none.
  const bool long_press = pressed_at && event.received_at - *pressed_at >= kLongPress;
  drive::Autopilot& autopilot = *state.autopilot;
  util::Status done;
  if (action.kind == "selfimprove") {
    done = run_self_improve_key(autopilot, long_press);
    show_ok = long_press;
  } else {
    const StopPlanner planner = action.kind == "reststop"
                                    ? StopPlanner{&drive::Autopilot::get_rest_stop, &drive::Autopilot::set_rest_stop}
                                    : StopPlanner{&drive::Autopilot::get_fuel_stop, &drive::Autopilot::set_fuel_stop};
    done = run_stop_key(autopilot, planner, long_press);
    show_ok = true;
  }
  return done;
}

}  // namespace drovara::deck::actions
