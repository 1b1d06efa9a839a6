#pragma once
// Which game and which vehicle profile a configuration belongs to.

#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace drovara::config {

// Euro Truck Simulator 2 (key "eut2", speeds in km/h) or American Truck Simulator ("ats", mph).
// Operations take an optional GameId; no game selects the "defaults" sections.
enum class GameId { ets2, ats };

// Truck is the profile of every vehicle without an assignment.
enum class VehicleProfile { truck, car };

// "eut2" or "ats".
std::string_view game_key(GameId game);
// "truck" or "car".
std::string_view profile_key(VehicleProfile profile);

// No text gives no game; "eut2" and "ets2" give ETS2, "ats" gives ATS (exact, case-sensitive);
// anything else fails with "game must be eut2, ats, or None (got '<text>')".
util::Result<std::optional<GameId>> parse_game_id(std::optional<std::string_view> text);

}  // namespace drovara::config
