#pragma once
// config.json: the user's Settings and Features per game and vehicle profile, and the profile
// assigned to each vehicle. Reading is lenient and never fails (warnings, defaults); saving is
// strict and atomic and keeps everything in the file that it does not own. The store keeps no
// state between calls.
//
// Layering of one key, weakest first: truck profile = built-in default, "defaults",
// games.<game>; car profile = car default, games.<game>.vehicle_profiles.car; the shared keys
// (kSharedFeatureKey, kSharedSettingKeys) always come from the truck layering of the same game.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_error.hpp"
#include "config/features.hpp"
#include "config/game_profile.hpp"
#include "config/settings.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::config {

inline constexpr std::string_view kConfigPathEnv = "TARVOSSA_CONFIG";

// TARVOSSA_CONFIG when set and not empty (used unchanged), else <app data>/config.json.
std::filesystem::path config_path();

// The document at config_path, migrated to schema 2; nothing when there is none (missing or
// unreadable file silently; invalid JSON, a non-object root or an unsupported schema with a
// warning). Never writes.
std::optional<util::Json> read_config_root();
// The same for a file's text (the reading rules without the file).
std::optional<util::Json> config_root_from_text(std::string_view text);

// Schema 1 (the default sections "features" and "settings" at the root) moved under "defaults",
// and "schema_version" set to 2; or "unsupported configuration schema <value>".
util::Result<util::Json> normalize_schema(const util::Json& root);

struct ProfileConfig {
  Features features;
  Settings settings;
};

// The effective records of a game (none: the defaults) and profile. Never fails.
ProfileConfig load_config(std::optional<GameId> game, VehicleProfile profile);
// The layering of load_config over a document already read (none: no usable document).
ProfileConfig profile_from_document(const std::optional<util::Json>& document, std::optional<GameId> game,
                                    VehicleProfile profile);

// Validates both records strictly, then stores them as that game's and profile's values. A car
// profile needs a game.
util::Result<void, ConfigError> save_config(const Features& features, const Settings& settings,
                                            std::optional<GameId> game, VehicleProfile profile);

// The profile stored for a vehicle; truck when there is none or anything is amiss.
VehicleProfile assigned_vehicle_profile(std::optional<GameId> game, std::string_view vehicle_id);
VehicleProfile assigned_profile_in_document(const std::optional<util::Json>& document, GameId game,
                                            std::string_view vehicle_id);
util::Result<void, ConfigError> save_vehicle_assignment(GameId game, std::string_view vehicle_id,
                                                        VehicleProfile profile);

// Non-blank, at most 128 UTF-8 bytes, no character below U+0020 and no U+007F.
util::Status check_vehicle_id(std::string_view vehicle_id);

}  // namespace drovara::config
