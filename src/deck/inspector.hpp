#pragma once
// The property inspectors' side of the backend: the state an inspector shows, its requests
// (state, vehicle profile, tuning), and the speed services of the keys and dials that work in
// the user's display units.

#include <cstdint>
#include <string>

#include "config/settings.hpp"
#include "deck/backend_state.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::deck::actions {

// The payload of "sendToPropertyInspector" for this status: always the seven keys assistance,
// display_units, manual_speed_kmh, speed_mode, tunables, update and vehicle.
util::Json inspector_state(const util::Json& status);

// One "sendToPlugin" payload (none: nothing to do).
void apply_tuning(BackendState& state, const std::string& context, const util::Json* payload);

// The controller's live settings for a read-modify-write. Fails with "controller settings
// unavailable: {}" when the controller cannot be asked or its reply holds no decodable settings:
// a caller then writes nothing, rather than a default in place of the user's value.
util::Result<config::Settings> current_settings(BackendState& state);

// The status's settings.display_units when it is a text (any text); else the controller's
// settings as current_settings reads them, so an unreadable controller is an error, not "metric".
util::Result<std::string> resolve_display_units(BackendState& state, const util::Json* status);

// Moves the set speed by `count` km/h or mph, as the controller's display units say.
util::Status set_speed_nudge(BackendState& state, std::int64_t count);

}  // namespace drovara::deck::actions
