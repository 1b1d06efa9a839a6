#pragma once
// The check of one "settings" or "features" section of the configuration, shared by the lenient
// reading of config.json (a bad member is warned about and skipped) and the strict checks of
// saving and of the control interface (the first bad member's message is the answer). Members are
// visited in ascending byte order of their keys.

#include <array>
#include <optional>
#include <string_view>

#include "config/features.hpp"
#include "config/settings.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::config {

inline constexpr std::string_view kStoreTarget = "drovara_config::store";

// Checks one member against the kind of the base's value under the same key and returns the
// normalised value (numbers as floats). Without numbers and texts allowed only switches pass.
util::Result<util::Json> check_section_member(const util::Json& base, std::string_view key, const util::Json& value,
                                              bool numbers_and_texts_allowed);

// The members of `section` that pass. Lenient: a section that is not an object and every failing
// member are logged as warnings and left out. Strict: the first failure is the error.
util::Result<util::Json> merge_section(const util::Json& section, const util::Json& base,
                                       bool numbers_and_texts_allowed, bool lenient);

// Lenient application of one section (absent: nothing happens). A car-profile section passes
// over the keys that both profiles of a game share.
void apply_features_section(Features& features, const util::Json* section, bool car_profile_section);
void apply_settings_section(Settings& settings, const util::Json* section, bool car_profile_section);

// The keys whose values one game's truck and car profiles share.
inline constexpr std::string_view kSharedFeatureKey = "speed_limiter";
inline constexpr std::array<std::string_view, 7> kSharedSettingKeys = {
    "limiter_kmh",   "display_units",      "overlay_click_through", "hotkey_engage",
    "hotkey_release_all", "hotkey_limiter", "hotkey_curve"};

}  // namespace drovara::config
