/*
 * Loads and saves config.json as one JSON document. A load goes from the path through a strict
 * parse and the migration in normalize_schema to profile_from_document, which lays stored sections
 * over built-in defaults, the weakest first. A save checks its input before save_change is
 * entered, then runs a small change on the migrated document under one process-wide lock. Load and
 * save have to agree on where a shared key lives: a car save writes it to the game's own sections
 * and removes it from the car section.
 */
#include "config/store.hpp"

#include <algorithm>
#include <mutex>

#include "config/app_paths.hpp"
#include "config/atomic_save.hpp"
#include "config/logging.hpp"
#include "config/section_check.hpp"
#include "config/strict_json.hpp"
#include "platform/env.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8_path.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "util/json_member.hpp"

namespace drovara::config {
namespace {

using util::Json;

// One lock for every save of config.json, so concurrent read-change-write cycles of the
// controller's threads are applied one after the other.
std::mutex g_config_save_lock;

// The member when it is an object, else nothing.
const Json* object_member(const Json* object, std::string_view key) {
  // A null input gives null back, so lookups can be nested: object_member(object_member(root,
  // "games"), key) ends in null whichever level is missing or is not an object.
  if (object == nullptr || !object->is_object()) return nullptr;
  const Json* found = util::json_member(*object, key);
  return found != nullptr && found->is_object() ? found : nullptr;
}

// The child object under `key`, created when missing or when the value there is not an object.
Json& child_object(Json& parent, std::string_view key) {
  // operator[] adds a null member when the key is missing, and the next line turns it into an
  // object. A value of another kind is overwritten: {"games": 5} becomes {"games": {}}.
  Json& child = parent[std::string(key)];
  if (!child.is_object()) child = Json::object();
  return child;
}

bool is_shared_setting(std::string_view key) {
  return std::find(kSharedSettingKeys.begin(), kSharedSettingKeys.end(), key) != kSharedSettingKeys.end();
}

void apply_sections(Features& features, Settings& settings, const Json& holder, bool car_profile_section) {
  apply_features_section(features, util::json_member(holder, "features"), car_profile_section);
  apply_settings_section(settings, util::json_member(holder, "settings"), car_profile_section);
}

util::Result<void, ConfigError> save_change(const DocumentChange& change) {
  return save_json_document(config_path(), g_config_save_lock, kStoreTarget, [&](Json& document) -> util::Result<void, ConfigError> {
    // The migration runs inside the save, on the very document about to be changed, so `change`
    // can rely on schema 2 and never runs on an unsupported one.
    auto migrated = normalize_schema(document);
    if (!migrated) return util::unexpected(ConfigError::message(migrated.error().message));
    document = std::move(*migrated);
    return change(document);
  });
}

}  // namespace

std::filesystem::path config_path() {
  if (auto value = platform::env_var(kConfigPathEnv); value && !value->empty()) return platform::utf8_path(*value);
  return app_data_dir() / "config.json";
}

std::optional<Json> read_config_root() {
  const auto path = config_path();
  auto text = read_own_file(path);
  if (!text) {
    // A missing file is the first start; anything else in its place is worth a word.
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling symlink counts as present and is
    // logged, where status would report it as missing.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      log_warn(kStoreTarget, "Failed reading config.json (using defaults): {}", text.error().message);
    }
    return std::nullopt;
  }
  return config_root_from_text(*text);
}

std::optional<Json> config_root_from_text(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto parsed = parse_strict_json(text);
  if (!parsed) {
    log_warn(kStoreTarget, "Invalid configuration JSON; using defaults until repaired");
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    log_warn(kStoreTarget, "Configuration root is not an object; using defaults");
    return std::nullopt;
  }
  auto migrated = normalize_schema(*parsed);
  if (!migrated) {
    log_warn(kStoreTarget, "{}; keeping source untouched", migrated.error().message);
    return std::nullopt;
  }
  return std::move(*migrated);
}

util::Result<Json> normalize_schema(const Json& root) {
  const Json* version = util::json_member(root, "schema_version");
  const Json schema = version != nullptr ? *version : Json(1);
  // The kind is tested apart from the value because the JSON library compares numbers across
  // kinds: 2.0 equals Json(2) and would pass without this test.
  const bool integer = schema.is_number_integer();  // signed or unsigned, never a fraction
  if (!integer || (schema != Json(1) && schema != Json(2))) {
    return util::fail(fmt::format("unsupported configuration schema {}", util::dump_compact(schema)));
  }
  Json result = root;
  // A root section replaces the whole section of the same name under "defaults"; the two are not
  // merged. With {"settings": {"loop_hz": 30}, "defaults": {"settings": {"curve_min_kmh": 25}}}
  // the result keeps loop_hz and loses curve_min_kmh. A schema 2 document skips this step, so
  // sections at its root stay there and play no part in the layering.
  if (schema == Json(1)) {
    Json defaults = Json::object();
    if (const Json* existing = util::json_member(result, "defaults"); existing != nullptr && existing->is_object()) {
      defaults = *existing;
    }
    for (const char* key : {"features", "settings"}) {
      if (auto it = result.find(key); it != result.end()) {
        defaults[key] = std::move(*it);
        result.erase(it);
      }
    }
    result["defaults"] = std::move(defaults);
  }
  result["schema_version"] = 2;
  return result;
}

ProfileConfig load_config(std::optional<GameId> game, VehicleProfile profile) {
  return profile_from_document(read_config_root(), game, profile);
}

ProfileConfig profile_from_document(const std::optional<Json>& document, std::optional<GameId> game,
                                    VehicleProfile profile) {
  const Json* root = document ? &*document : nullptr;

  ProfileConfig base{truck_default_features(), default_settings()};
  if (const Json* defaults = object_member(root, "defaults")) apply_sections(base.features, base.settings, *defaults, false);
  const Json* game_entry = game ? object_member(object_member(root, "games"), game_key(*game)) : nullptr;
  if (game_entry != nullptr) apply_sections(base.features, base.settings, *game_entry, false);
  // Runs once the layers are merged, since mode and speed may come from different ones: "manual"
  // under "defaults" with manual_speed_kmh 60 in the game's entry stays manual, whereas a check
  // between the two would see speed 0 and drop it.
  drop_manual_mode_without_target(base.settings);
  if (profile == VehicleProfile::truck) return base;

  // A car starts from its own defaults, not from the truck result. Only speed_limiter and the
  // shared setting keys are carried over.
  ProfileConfig car{car_default_features(), default_settings()};
  car.features.speed_limiter = base.features.speed_limiter;
  Json car_settings = settings_to_json(car.settings);
  const Json base_settings = settings_to_json(base.settings);
  // Going through JSON lets the list of key names drive the copy. Each name has to be a Settings
  // field, since at() throws on a missing member.
  for (std::string_view key : kSharedSettingKeys) car_settings[std::string(key)] = base_settings.at(std::string(key));
  if (auto read = deserialize_settings(car_settings)) car.settings = std::move(*read);

  if (const Json* car_entry = object_member(object_member(game_entry, "vehicle_profiles"), "car")) {
    apply_sections(car.features, car.settings, *car_entry, true);
  }
  // Needed again because the car section can change the mode or the speed.
  drop_manual_mode_without_target(car.settings);
  return car;
}

util::Result<void, ConfigError> save_config(const Features& features, const Settings& settings,
                                            std::optional<GameId> game, VehicleProfile profile) {
  // Car sections are looked up only inside a game's entry, so one saved without a game could not
  // be found again.
  if (profile == VehicleProfile::car && !game) {
    return util::unexpected(ConfigError::message("Saving a Car profile requires an explicit game"));
  }
  static const Json feature_base = features_to_map(truck_default_features());
  auto checked_features = merge_section(features_to_map(features), feature_base, false, false);
  if (!checked_features) return util::unexpected(ConfigError::message(checked_features.error().message));
  auto checked_settings = validate_settings_object(settings_to_json(settings));
  if (!checked_settings) return util::unexpected(ConfigError::message(checked_settings.error().message));

  return save_change([&](Json& document) -> util::Result<void, ConfigError> {
    Json& target = game ? child_object(child_object(document, "games"), game_key(*game))
                        : child_object(document, "defaults");
    Json& shared_features = child_object(target, "features");
    Json& shared_settings = child_object(target, "settings");
    if (profile == VehicleProfile::truck) {
      // Setting one key at a time keeps members of these sections that the records do not know.
      // All 29 settings are written, so after a save for a game, later edits of them under
      // "defaults" no longer show through for its truck profile.
      for (const auto& [key, value] : checked_features->items()) shared_features[key] = value;
      for (const auto& [key, value] : checked_settings->items()) shared_settings[key] = value;
      return {};
    }
    Json& car = child_object(child_object(target, "vehicle_profiles"), "car");
    Json& car_features = child_object(car, "features");
    Json& car_settings = child_object(car, "settings");
    // Shared keys go to the game's own sections, so saving a car also changes them for the truck
    // profile of that game. The erase calls below remove copies left in the car section.
    for (const auto& [key, value] : checked_features->items()) {
      (key == kSharedFeatureKey ? shared_features : car_features)[key] = value;
    }
    car_features.erase(std::string(kSharedFeatureKey));
    for (const auto& [key, value] : checked_settings->items()) {
      (is_shared_setting(key) ? shared_settings : car_settings)[key] = value;
    }
    for (std::string_view key : kSharedSettingKeys) car_settings.erase(std::string(key));
    return {};
  });
}

VehicleProfile assigned_vehicle_profile(std::optional<GameId> game, std::string_view vehicle_id) {
  if (!game || !check_vehicle_id(vehicle_id)) return VehicleProfile::truck;
  return assigned_profile_in_document(read_config_root(), *game, vehicle_id);
}

VehicleProfile assigned_profile_in_document(const std::optional<Json>& document, GameId game,
                                            std::string_view vehicle_id) {
  if (!document || !check_vehicle_id(vehicle_id)) return VehicleProfile::truck;
  const Json* assignments =
      object_member(object_member(object_member(&*document, "games"), game_key(game)), "vehicle_assignments");
  if (assignments == nullptr) return VehicleProfile::truck;
  const Json* entry = util::json_member(*assignments, vehicle_id);
  // Only the exact string "car" selects the car; "Car", true or a missing entry give truck.
  return entry != nullptr && *entry == Json("car") ? VehicleProfile::car : VehicleProfile::truck;
}

util::Result<void, ConfigError> save_vehicle_assignment(GameId game, std::string_view vehicle_id,
                                                        VehicleProfile profile) {
  if (auto checked = check_vehicle_id(vehicle_id); !checked) {
    return util::unexpected(ConfigError::message(checked.error().message));
  }
  return save_change([&](Json& document) -> util::Result<void, ConfigError> {
    Json& assignments = child_object(child_object(child_object(document, "games"), game_key(game)), "vehicle_assignments");
    assignments[std::string(vehicle_id)] = std::string(profile_key(profile));
    return {};
  });
}

util::Status check_vehicle_id(std::string_view vehicle_id) {
  const bool blank = util::trim_unicode_whitespace(vehicle_id).empty();
  const bool control = std::any_of(vehicle_id.begin(), vehicle_id.end(), [](char c) {
    // Where char is signed, the bytes of a non-ASCII letter are negative and would count as below
    // 0x20 without the cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  // size() counts bytes: 64 two-byte letters fit, 65 make 130 and are refused.
  if (blank || vehicle_id.size() > 128 || control) {
    return util::fail("vehicle_id must be a nonempty string of at most 128 characters without control characters");
  }
  return {};
}

}  // namespace drovara::config
