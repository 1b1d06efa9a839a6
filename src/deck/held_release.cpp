// The releases of game buttons held by keys that are gone, and the retry of releases that failed.
#include "deck/held_release.hpp"

#include <vector>

#include "config/logging.hpp"
#include "deck/deck_seams.hpp"

namespace drovara::deck::actions {
namespace {
// A release passes through three records guarded by state_lock: which keys hold a name, which
// names each key lists, and which releases are still owed. Removing a key drops it from the
// holders and releases the names nobody else holds; a failure stays in pending_releases, where a
// later retry picks it up.
constexpr const char* kHeldReleaseTarget = "drovara_backend::actions";
}  // namespace

// Settles only pending_releases; the held map and the keys' own lists are left to the caller.
util::Status release_game_button(BackendState& state, const std::string& name) {
  util::Status released = state.autopilot->hold(name, false);
  std::lock_guard lock(state.state_lock);
  if (released) {
    state.pending_releases.erase(name);
  } else {
    state.pending_releases.insert(name);
  }
  return released;
}

void forget_held_button(BackendState& state, const std::string& name) {
  state.held.erase(name);
  state.pending_releases.erase(name);
  for (auto& [id, entry] : state.contexts) entry.held_buttons.erase(name);
}

void release_held_on_removal(BackendState& state, const std::string& context,
                             const std::set<std::string>& held_buttons) {
  if (held_buttons.empty()) return;
  std::vector<std::string> releases;
  {
    std::lock_guard lock(state.state_lock);
    for (const std::string& name : held_buttons) {
      const auto it = state.held.find(name);
      if (it != state.held.end()) {
        it->second.erase(context);
        // With two keys on one button, removing the first only shortens the list of holders, and
        // removing the second releases the button.
        if (!it->second.empty()) continue;  // other keys still hold it
        state.held.erase(it);
      }
      // Also without an entry: a name the key lists may still be pressed in the game.
      releases.push_back(name);
    }
  }
  for (const std::string& name : releases) {
    if (auto released = release_game_button(state, name); !released) {
      config::log_warn(kHeldReleaseTarget, "could not release held {} on page removal: {}", name,
                       released.error().message);
    }
  }
}

void retry_held_releases(BackendState& state) {
  std::vector<std::string> pending;
  {
    std::lock_guard lock(state.state_lock);
    // A copy, because the lock is dropped for the controller calls and forget_held_button erases
    // from the set during the loop.
    pending.assign(state.pending_releases.begin(), state.pending_releases.end());
  }
  for (const std::string& name : pending) {
    // Calls hold directly: on failure the name is already pending and simply stays, on success
    // more than that set must be cleared.
    if (auto released = state.autopilot->hold(name, false); !released) {
      config::log_warn(kHeldReleaseTarget, "could not retry held {} release: {}", name, released.error().message);
      continue;
    }
    std::lock_guard lock(state.state_lock);
    forget_held_button(state, name);
  }
}

}  // namespace drovara::deck::actions
