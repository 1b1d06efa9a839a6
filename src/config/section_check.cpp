/*
 * Checks the members of a settings or features section against a base object, whose value kinds
 * serve as the schema, and applies those that pass. check_section_member judges one member;
 * merge_section gathers the accepted ones and decides whether a failure ends the work or is only
 * logged. The two apply functions merge leniently with the current values as base, so one bad
 * member does not block the others.
 */
#include "config/section_check.hpp"

#include <algorithm>
#include <cmath>

#include "config/logging.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

util::Unexpected<util::Error> unknown_key(std::string_view key) {
  return util::fail(fmt::format("unknown setting/feature '{}'", key));
}

bool is_shared_setting_key(std::string_view key) {
  return std::find(kSharedSettingKeys.begin(), kSharedSettingKeys.end(), key) != kSharedSettingKeys.end();
}

}  // namespace

util::Result<util::Json> check_section_member(const util::Json& base, std::string_view key, const util::Json& value,
                                              bool numbers_and_texts_allowed) {
  // Keys with a leading underscore are refused even if the base holds them.
  if (!key.empty() && key.front() == '_') return unknown_key(key);
  const auto found = base.find(std::string(key));
  if (found == base.end()) return unknown_key(key);
  const util::Json& kind = *found;

  // Kinds are not converted: a switch given as 1 or "true" fails.
  if (kind.is_boolean()) {
    if (!value.is_boolean()) return util::fail(fmt::format("{} must be true or false", key));
    return value;
  }
  // In a switches-only section, a key of another kind is reported as unknown, not as a wrong type.
  if (!numbers_and_texts_allowed) return unknown_key(key);

  // A record holding a non-finite number writes null there; the key is still a number key.
  if (kind.is_number() || kind.is_null()) {
    if (!value.is_number()) return util::fail(fmt::format("{} must be a finite number", key));
    const double number = value.get<double>();
    if (!std::isfinite(number)) return util::fail(fmt::format("{} must be a finite number", key));
    // Both ends of the range are allowed. A key without a range accepts every finite number.
    if (const auto range = setting_range(key); range && (number < range->first || number > range->second)) {
      return util::fail(fmt::format("{} must be between {} and {}", key, util::format_shortest(range->first),
                                    util::format_shortest(range->second)));
    }
    // Rebuilt from the double, so an integer 80 is returned as 80.0.
    return util::Json(number);
  }
  if (kind.is_string()) {
    // The kind is tested first because get_ref throws on a value that is not a string. The limit
    // counts bytes, so a non-ASCII character uses more than one.
    if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxSettingTextBytes) {
      return util::fail(fmt::format("{} must be a short string", key));
    }
    const auto& text = value.get_ref<const std::string&>();
    if (key == "speed_mode" && text != "road_limit" && text != "manual") {
      return util::fail("speed_mode must be road_limit or manual");
    }
    if (key == "display_units" && text != "metric" && text != "imperial") {
      return util::fail("display_units must be metric or imperial");
    }
    return value;
  }
  return unknown_key(key);
}

util::Result<util::Json> merge_section(const util::Json& section, const util::Json& base,
                                       bool numbers_and_texts_allowed, bool lenient) {
  if (!section.is_object()) {
    if (!lenient) return util::fail("settings/features must be an object");
    log_warn(kStoreTarget, "Ignoring configuration section that is not an object");
    return util::Json::object();
  }
  // Starts empty rather than from the base, so keys missing from the section stay missing. For
  // {"lights_always_on": true, "loop_hz": "x"} against the settings, a lenient merge gives only
  // lights_always_on; a strict one returns the error for loop_hz.
  util::Json result = util::Json::object();
  for (const auto& [key, value] : section.items()) {
    auto checked = check_section_member(base, key, value, numbers_and_texts_allowed);
    if (checked) {
      result[key] = std::move(*checked);
      continue;
    }
    if (!lenient) return util::unexpected(checked.error());
    log_warn(kStoreTarget, "Ignoring invalid configuration value: {}", checked.error().message);
  }
  return result;
}

void apply_features_section(Features& features, const util::Json* section, bool car_profile_section) {
  if (section == nullptr) return;
  // Lenient merges never fail.
  const util::Json accepted = merge_section(*section, features_to_map(features), false, true).value_or(util::Json::object());
  for (const auto& [key, value] : accepted.items()) {
    // Shared keys are passed over after the check, so an invalid one in a car-profile section is
    // still logged.
    if (car_profile_section && key == kSharedFeatureKey) continue;
    set_feature_value(features, key, value.get<bool>());
  }
}

void apply_settings_section(Settings& settings, const util::Json* section, bool car_profile_section) {
  if (section == nullptr) return;
  const util::Json accepted = merge_section(*section, settings_to_json(settings), true, true).value_or(util::Json::object());
  // deserialize_settings fills absent keys with defaults, so the accepted members are laid over
  // the complete current settings; otherwise a section with one key would reset the rest.
  util::Json combined = settings_to_json(settings);
  for (const auto& [key, value] : accepted.items()) {
    if (car_profile_section && is_shared_setting_key(key)) continue;
    combined[key] = value;
  }
  // The settings are replaced as a whole or, when reading fails, left as they were.
  if (auto read = deserialize_settings(combined)) settings = std::move(*read);
}

}  // namespace drovara::config
