/*
 * Converts game and vehicle profile values to their configuration keys, and game text back to a
 * value.
 */
#include "config/game_profile.hpp"

#include <fmt/format.h>

namespace drovara::config {

std::string_view game_key(GameId game) { return game == GameId::ats ? "ats" : "eut2"; }

std::string_view profile_key(VehicleProfile profile) { return profile == VehicleProfile::car ? "car" : "truck"; }

util::Result<std::optional<GameId>> parse_game_id(std::optional<std::string_view> text) {
  // Absent text is a success holding no game, distinct from the failure below.
  if (!text) return std::optional<GameId>{};
  // Both spellings are read, but game_key() returns "eut2" for either.
  if (*text == "eut2" || *text == "ets2") return std::optional<GameId>{GameId::ets2};
  if (*text == "ats") return std::optional<GameId>{GameId::ats};
  return util::fail(fmt::format("game must be eut2, ats, or None (got '{}')", *text));
}

}  // namespace drovara::config
