#pragma once
// The operations of the dials that the worker's gestures run: the game's cruise control nudge and
// single settings changes through the controller.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "deck/backend_state.hpp"
#include "deck/deck_events.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::deck::actions {

// At most this many cruise up or down taps per rotation event; further ticks are dropped.
inline constexpr std::int64_t kMaxCruiseTaps = 5;
inline constexpr double kCruiseTapSeconds = 0.06;
inline constexpr double kCruiseButtonTapSeconds = 0.1;

// Engaged: the set-speed nudge. Otherwise up to kMaxCruiseTaps taps of the game's cruise
// control up or down; the first failure ends them.
util::Status cruise_nudge(BackendState& state, std::int64_t ticks);

// One update_settings call with the pairs as one object (a later key replaces an earlier one),
// without an autosave choice.
using SettingsPatch = std::vector<std::pair<std::string, util::Json>>;
util::Status apply_settings_patch(BackendState& state, const SettingsPatch& patch);

// One event as the worker handles it.
void handle_dial_event(BackendState& state, const plugin::DialEvent& event);

// "display value must be a finite number" or "display_units must be metric or imperial".
std::string display_value_error(config::UnitConversionError error);

}  // namespace drovara::deck::actions
