/*
 * Converts the Settings struct to and from JSON through one table that pairs each key with a
 * pointer to its member, and converts speeds between km/h and the display units. Writing, reading
 * and the list of names all walk that table, so a field left out of it is neither saved nor
 * loaded. Reading looks only at the table's keys and value types; ranges and allowed words are
 * checked by merge_section, which validate_settings_object runs in strict mode.
 */
#include "config/settings.hpp"

#include <cmath>
#include <variant>

#include "config/json_fields.hpp"
#include "config/logging.hpp"
#include "config/section_check.hpp"
#include "util/json.hpp"

namespace drovara::config {
namespace {

using SettingField = std::variant<double Settings::*, bool Settings::*, std::string Settings::*>;

// The variant's active alternative records the field's type, so std::visit can choose the matching
// JSON conversion without a separate type tag.
struct SettingInfo {
  std::string_view key;
  SettingField field;
};

// Record order; the JSON object sorts them by key.
const std::array<SettingInfo, 29>& setting_fields() {
  // A new setting needs an entry here and a higher array length. Too many entries do not compile,
  // but too few leave a last entry with an empty key and a null member pointer. kSettingCount must
  // agree as well, since setting_names indexes this table with it.
  static const std::array<SettingInfo, 29> fields = {{
      {"display_units", &Settings::display_units},
      {"speed_offset_kmh", &Settings::speed_offset_kmh},
      {"road_offset_enabled", &Settings::road_offset_enabled},
      {"max_speed_kmh", &Settings::max_speed_kmh},
      {"speed_mode", &Settings::speed_mode},
      {"manual_speed_kmh", &Settings::manual_speed_kmh},
      {"fallback_limit_kmh", &Settings::fallback_limit_kmh},
      {"min_cruise_kmh", &Settings::min_cruise_kmh},
      {"cruise_step_kmh", &Settings::cruise_step_kmh},
      {"queue_gap_m", &Settings::queue_gap_m},
      {"red_brake_distance_m", &Settings::red_brake_distance_m},
      {"acc_time_gap_s", &Settings::acc_time_gap_s},
      {"acc_min_gap_m", &Settings::acc_min_gap_m},
      {"acc_feed_timeout_s", &Settings::acc_feed_timeout_s},
      {"hazard_brake_threshold", &Settings::hazard_brake_threshold},
      {"hazard_duration_s", &Settings::hazard_duration_s},
      {"blinker_yaw_degs", &Settings::blinker_yaw_degs},
      {"blinker_delay_s", &Settings::blinker_delay_s},
      {"limiter_kmh", &Settings::limiter_kmh},
      {"curve_lat_accel", &Settings::curve_lat_accel},
      {"curve_min_kmh", &Settings::curve_min_kmh},
      {"lights_always_on", &Settings::lights_always_on},
      {"lights_manual_pause_s", &Settings::lights_manual_pause_s},
      {"loop_hz", &Settings::loop_hz},
      {"hotkey_engage", &Settings::hotkey_engage},
      {"hotkey_release_all", &Settings::hotkey_release_all},
      {"hotkey_limiter", &Settings::hotkey_limiter},
      {"hotkey_curve", &Settings::hotkey_curve},
      {"overlay_click_through", &Settings::overlay_click_through},
  }};
  return fields;
}

// Returns null for an unknown key. The result points into the static table, so it stays valid for
// callers to keep.
const SettingInfo* find_field(std::string_view key) {
  for (const SettingInfo& info : setting_fields()) {
    if (info.key == key) return &info;
  }
  return nullptr;
}

// The international mile, exact by definition.
constexpr double kKmPerMile = 1.609344;

}  // namespace

Settings default_settings() { return Settings{}; }

const std::array<std::string_view, kSettingCount>& setting_names() {
  // Built once, on the first call; the initialisation of a local static is thread-safe. The names
  // keep the table's order, not the sorted order of the JSON object.
  static const std::array<std::string_view, kSettingCount> names = [] {
    std::array<std::string_view, kSettingCount> out{};
    for (std::size_t i = 0; i < kSettingCount; ++i) out[i] = setting_fields()[i].key;
    return out;
  }();
  return names;
}

util::Json settings_to_json(const Settings& settings) {
  util::Json out = util::Json::object();
  for (const SettingInfo& info : setting_fields()) {
    // The lambda is compiled once for each of the three member types. if constexpr discards the
    // branches that do not fit, so each put function is compiled only with the field type it is
    // meant for.
    std::visit(
        [&](auto member) {
          using T = std::decay_t<decltype(settings.*member)>;
          if constexpr (std::is_same_v<T, double>) put_double(out, info.key, settings.*member);
          else if constexpr (std::is_same_v<T, bool>) put_bool(out, info.key, settings.*member);
          else put_text(out, info.key, settings.*member);
        },
        info.field);
  }
  return out;
}

util::Result<Settings> deserialize_settings(const util::Json& object) {
  // Starts from the defaults, so an object with only "loop_hz" changes that one field and leaves
  // the others at their default values, not at the caller's current ones.
  Settings settings = default_settings();
  if (!object.is_object()) return util::fail(fmt::format("invalid type: {}, expected struct Settings", describe_json_value(object)));
  for (const auto& item : object.items()) {
    // Named references rather than structured bindings: lambdas cannot capture bindings in
    // clang 14, which builds the fuzz targets.
    const std::string& key = item.key();
    const util::Json& value = item.value();
    const SettingInfo* info = find_field(key);
    // Unknown keys are passed over without a warning, unlike in merge_section, where they are
    // errors.
    if (info == nullptr) continue;
    util::Status status = std::visit(
        [&](auto member) -> util::Status {
          using T = std::decay_t<decltype(settings.*member)>;
          if constexpr (std::is_same_v<T, double>) {
            auto v = read_double(value);
            if (!v) return util::unexpected(v.error());
            settings.*member = *v;
          } else if constexpr (std::is_same_v<T, bool>) {
            auto v = read_bool(value);
            if (!v) return util::unexpected(v.error());
            settings.*member = *v;
          } else {
            auto v = read_text(value);
            if (!v) return util::unexpected(v.error());
            settings.*member = std::move(*v);
          }
          return {};
        },
        info->field);
    // The first value that cannot be read ends the work. The partly filled struct is local, so the
    // caller gets either complete settings or an error.
    if (!status) return util::unexpected(status.error());
  }
  return settings;
}

util::Result<util::Json> validate_settings_object(const util::Json& value) {
  // The defaults only supply the keys and their kinds. The result holds just the members that were
  // passed in, normalised, and is not filled up with default values.
  static const util::Json base = settings_to_json(default_settings());
  return merge_section(value, base, true, false);
}

std::optional<std::pair<double, double>> setting_range(std::string_view key) {
  for (const SettingRange& row : kSettingRanges) {
    if (row.key == key) return std::pair{row.min, row.max};
  }
  // No row means no limits: check_section_member then accepts any finite number.
  return std::nullopt;
}

// The section check sees one key at a time, so this rule between two settings needs its own step
// on the complete struct. "manual" with a target of 0 becomes "road_limit"; with 80 it stays.
void drop_manual_mode_without_target(Settings& settings) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // counts as having no target.
  if (settings.speed_mode == "manual" && !(settings.manual_speed_kmh > 0)) {
    log_warn(kStoreTarget, "Ignoring saved manual speed mode without a positive target");
    settings.speed_mode = "road_limit";
  }
}

// The match is exact and case-sensitive; any other word gives nothing rather than a default unit.
std::optional<std::string_view> speed_unit_label(std::string_view display_units) {
  if (display_units == "metric") return "km/h";
  if (display_units == "imperial") return "mph";
  return std::nullopt;
}

std::string_view unit_conversion_error_text(UnitConversionError error) {
  switch (error) {
    case UnitConversionError::UnknownUnits: return "display_units must be metric or imperial";
    case UnitConversionError::NotFinite: return "display value must be a finite number";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new error lacks a text.
  return "";
}

util::Result<double, UnitConversionError> kmh_to_display(double kmh, std::string_view display_units) {
  // Tested before the units, so a NaN with an unknown unit is reported as NotFinite.
  if (!std::isfinite(kmh)) return util::unexpected(UnitConversionError::NotFinite);
  // For example, 80.4672 km/h divided by 1.609344 shows as 50 mph.
  if (display_units == "imperial") return kmh / kKmPerMile;
  if (display_units == "metric") return kmh;
  return util::unexpected(UnitConversionError::UnknownUnits);
}

util::Result<double, UnitConversionError> display_to_kmh(double value, std::string_view display_units) {
  if (!std::isfinite(value)) return util::unexpected(UnitConversionError::NotFinite);
  if (display_units == "imperial") return value * kKmPerMile;
  if (display_units == "metric") return value;
  return util::unexpected(UnitConversionError::UnknownUnits);
}

}  // namespace drovara::config
