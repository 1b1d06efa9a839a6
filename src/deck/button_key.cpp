// The button key: taps a game button, or holds it while the key is down. Several keys may hold
// one game button; it is pressed by the first and released by the last.
#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "config/logging.hpp"
#include "deck/deck_seams.hpp"
#include "deck/held_release.hpp"
#include "shm/snapshot.hpp"
#include "util/json.hpp"

namespace drovara::deck::actions {
namespace {

constexpr double kTapSeconds = 0.15;
constexpr const char* kButtonKeyTarget = "drovara_backend::actions";

util::Result<std::string> button_key_name(const util::Json& settings) {
  const auto it = settings.find("button");
  std::string name = it != settings.end() && it->is_string() ? it->get<std::string>() : "horn";
  if (!shm::button_index(name)) return util::fail(fmt::format("unknown button {}", name));
  return name;
}

bool button_hold_mode(const KeyAction& action) {
  const auto it = action.settings.find("hold");
  // A key that still holds something releases it, even with "hold" switched off meanwhile.
  return (it != action.settings.end() && it->is_boolean() && it->get<bool>()) || action.held_count > 0;
}

// The live entry of the event's appearance; state_lock held by the caller.
ActionContext* button_live_entry(BackendState& state, const plugin::KeyEvent& event) {
  const auto it = state.contexts.find(event.context);
  if (it == state.contexts.end() || it->second.generation != event.generation) return nullptr;
  return &it->second;
}

util::Status hold_down(BackendState& state, const plugin::KeyEvent& event, const util::Json& settings) {
  auto name = button_key_name(settings);
  if (!name) return util::unexpected(name.error());
  retry_held_releases(state);
  bool first_holder = false;
  {
    std::lock_guard lock(state.state_lock);
    // A button whose release was never confirmed is not pressed again.
    if (state.pending_releases.contains(*name)) return util::fail(fmt::format("release of {} is still pending", *name));
    const ActionContext* entry = button_live_entry(state, event);
    if (entry == nullptr || entry->held_buttons.contains(*name)) return {};
    const auto holders = state.held.find(*name);
    first_holder = holders == state.held.end() || holders->second.empty();
  }
  if (first_holder) {
    if (auto pressed = state.autopilot->hold(*name, true); !pressed) return pressed;
  }
  {
    std::lock_guard lock(state.state_lock);
    if (ActionContext* entry = button_live_entry(state, event)) {
      state.held[*name].insert(event.context);
      entry->held_buttons.insert(*name);
      return {};
    }
  }
  // The key was replaced while the controller pressed: nobody holds what it pressed.
  if (first_holder) {
    if (auto released = release_game_button(state, *name); !released) {
      config::log_warn(kButtonKeyTarget, "could not release held {} on page removal: {}", *name,
                       released.error().message);
    }
  }
  return {};
}

util::Status hold_up(BackendState& state, const plugin::KeyEvent& event) {
  std::vector<std::string> releases;
  {
    std::lock_guard lock(state.state_lock);
    ActionContext* entry = button_live_entry(state, event);
    if (entry == nullptr) return {};
    for (const std::string& name : std::exchange(entry->held_buttons, {})) {
      const auto it = state.held.find(name);
      if (it != state.held.end()) {
        it->second.erase(event.context);
        if (!it->second.empty()) continue;  // another key still holds it
        state.held.erase(it);
      }
      releases.push_back(name);
    }
  }
  std::optional<std::string> first_error;
  for (const std::string& name : releases) {
    if (auto released = release_game_button(state, name); !released && !first_error) {
      first_error = released.error().message;
    }
  }
  if (first_error) return util::fail(*first_error);
  return {};
}

}  // namespace

util::Status run_button_key(BackendState& state, const plugin::KeyEvent& event, const KeyAction& action) {
  if (button_hold_mode(action)) return event.pressed ? hold_down(state, event, action.settings) : hold_up(state, event);
  // A misconfigured tap key alerts on both edges.
  auto name = button_key_name(action.settings);
  if (!name) return util::unexpected(name.error());
  if (!event.pressed) return {};
  return state.autopilot->tap(*name, kTapSeconds);
}

}  // namespace drovara::deck::actions
