#pragma once
// What a key shows as text and whether it is lit, from the controller's status, the backend's
// own telemetry frame, the controller's telemetry object and a few local facts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "deck/backend_state.hpp"
#include "shm/snapshot.hpp"
#include "util/json_fwd.hpp"

namespace drovara::deck::actions {

struct KeyTitle {
  std::optional<std::string> text;     // none for an action that shows nothing
  std::optional<std::uint32_t> state;  // none: the key has no on/off state
  friend bool operator==(const KeyTitle&, const KeyTitle&) = default;
};

// Never fails: every problem turns into a fallback text. May drop an exited AI HUD child,
// delete a dead pid file, clear a passed problem mark and advance the lane-assist watcher.
KeyTitle key_title(BackendState& state, const ActionContext& context,
                   const std::optional<shm::TelemetrySnapshot>& snapshot, const util::Json& status,
                   const std::optional<util::Json>& telemetry);

// The two-line label of a feature key; a key the table does not hold is its own label.
std::string feature_label(std::string_view feature_key);

// The game input a button key names mapped to the truck flag that shows it; none for others.
std::optional<std::string_view> button_flag(std::string_view button);

// True while problem_marked_until lies ahead; a passed deadline is cleared. Takes tools_lock.
bool problem_marked_active(BackendState& state);

// ASCII letters only; every other byte is kept.
std::string ascii_upper(std::string_view text);

}  // namespace drovara::deck::actions
