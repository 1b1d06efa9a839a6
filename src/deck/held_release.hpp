#pragma once
// Releases of held game buttons that keep pending_releases in step, so a button whose release
// failed is never pressed again before a release has gone through.

#include <string>

#include "deck/backend_state.hpp"
#include "util/result.hpp"

namespace drovara::deck::actions {

// hold(name, false); a success takes the name off pending_releases, a failure puts it on.
// state_lock is taken only around that change, never across the controller call.
util::Status release_game_button(BackendState& state, const std::string& name);

// Takes every trace of a released name away: the held map, pending_releases and every key's
// held_buttons. Needs state_lock held by the caller.
void forget_held_button(BackendState& state, const std::string& name);

}  // namespace drovara::deck::actions
