/*
 * Holds the fixed catalogue of overlay actions and loads, checks and saves the overlay's UI
 * preferences as a JSON file. Loading is lenient: it starts from the defaults and takes over each
 * usable member separately, so one bad value costs only itself. Saving is strict: a record that
 * breaks a rule is refused before the file is touched. Both paths share the catalogue lookup, the
 * numeric bounds and the duplicate removal, so what a save accepts a later load takes back. A save
 * edits the document handed to it under this file's own lock, leaving members it does not know in
 * place.
 */
#include "config/ui_preferences.hpp"

#include <cmath>
#include <mutex>
#include <set>

#include "config/atomic_save.hpp"
#include "config/logging.hpp"
#include "config/store.hpp"
#include "config/strict_json.hpp"
#include "platform/bounded_file.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace drovara::config {
namespace fs = std::filesystem;

namespace store {
namespace {

using K = OverlayActionKind;
// The ids are what the preferences file stores. Renaming or removing one makes a load skip it in
// existing files, while a save carries it along as an unknown id.
const std::vector<OverlayActionDef> kCatalogue{
    {"autopilot", "Autopilot", "Assistance", K::AutopilotToggle, std::nullopt, std::nullopt, std::nullopt},
    {"release_all", "Release all", "Assistance", K::ReleaseAll, std::nullopt, std::nullopt, std::nullopt},
    {"limiter", "Speed limiter", "Assistance", K::FeatureToggle, "speed_limiter", std::nullopt, std::nullopt},
    {"curve", "Curve slowdown", "Assistance", K::FeatureToggle, "curve_speed", std::nullopt, std::nullopt},
    {"speed_control", "Speed control", "Assistance", K::FeatureToggle, "speed_control", std::nullopt, std::nullopt},
    {"left_blinker", "Left blinker", "Truck", K::ButtonTap, "lblinker", "light_lblinker", std::nullopt},
    {"right_blinker", "Right blinker", "Truck", K::ButtonTap, "rblinker", "light_rblinker", std::nullopt},
    {"hazards", "Hazards", "Truck", K::ButtonTap, "flasher4way", "hazard_warning", std::nullopt},
    {"horn", "Horn", "Truck", K::ButtonHold, "horn", std::nullopt, std::nullopt},
    {"lights", "Headlights", "Truck", K::ButtonTap, "light", "light_low_beam", std::nullopt},
    {"high_beam", "High beam", "Truck", K::ButtonTap, "hblight", "light_high_beam", std::nullopt},
    {"beacon", "Beacon", "Truck", K::ButtonTap, "beacon", "light_beacon", std::nullopt},
    {"wipers", "Wipers", "Truck", K::ButtonTap, "wipers", "wipers", std::nullopt},
    {"engine", "Engine", "Truck", K::ButtonTap, "ignitionstrt", "engine_enabled", std::nullopt},
    {"parking_brake", "Parking brake", "Truck", K::ButtonTap, "parkingbrake", "parking_brake", std::nullopt},
    {"attach", "Attach trailer", "Truck", K::ButtonTap, "attach", "trailer_connected", std::nullopt},
    {"activate", "Activate", "Truck", K::ButtonTap, "activate", std::nullopt, std::nullopt},
    {"pause", "Pause game", "Truck", K::ButtonTap, "pause", std::nullopt, std::nullopt},
    {"camera_1", "Interior camera", "Camera", K::CameraPreset, std::nullopt, std::nullopt, std::uint8_t{1}},
    {"camera_5", "Hood camera", "Camera", K::CameraPreset, std::nullopt, std::nullopt, std::uint8_t{5}},
};

}  // namespace

const std::vector<OverlayActionDef>& overlay_actions() { return kCatalogue; }

// A linear scan for an exact, case-sensitive match. The pointer refers into the constant
// catalogue, so the caller must not free it; an unknown id gives nullptr.
const OverlayActionDef* overlay_action_def(std::string_view id) {
  for (const auto& def : kCatalogue)
    if (def.id == id) return &def;
  return nullptr;
}

}  // namespace store

namespace ui_preferences {
namespace {

constexpr std::string_view kLogTarget = "drovara_config::ui_preferences";
// Bounds both coordinates on either side of zero. The error texts in validate_preferences spell
// the number out, so change them together.
constexpr std::int32_t kMaxPosition = 32000;

// Saves of this file are serialized by a lock of its own; config.json saves never wait for it.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

// Only an absent path selects the default location; a path that is given is used as it stands.
fs::path resolve(const std::optional<fs::path>& path) { return path ? *path : preferences_path(); }

// The file's object: empty when the file is missing, unreadable or not UTF-8 (silently), or when
// it is not a plain file within the size limit, does not parse or holds no object (with a
// warning). Nothing put at the path makes the load wait for it or read past the limit.
util::Json read_object(const fs::path& path) {
  std::string text;
  if (auto error = platform::read_bounded_file(path, kOwnFileMaxBytes, text)) {
    using Kind = platform::BoundedReadError::Kind;
    if (error->kind == Kind::not_regular || error->kind == Kind::too_large) {
      log_warn(kLogTarget, "Cannot read UI preferences; using defaults: {}", error->message);
    }
    return util::Json::object();
  }
  if (!util::is_valid_utf8(text)) return util::Json::object();
  auto parsed = util::parse_json(text, kOwnFileMaxDepth);
  if (!parsed) {
    log_warn(kLogTarget, "Cannot read UI preferences; using defaults: {}", parsed.error().message);
    return util::Json::object();
  }
  if (!parsed->is_object()) {
    log_warn(kLogTarget, "UI preferences root must be an object; using defaults");
    return util::Json::object();
  }
  return std::move(parsed).value();
}

// The member as an integer within min and max, both inclusive, or none when it is missing, of
// another type or out of range. A number written as 3.0 is a float and is not taken. max must not
// be negative, because it is cast to unsigned below.
std::optional<std::int32_t> read_int(const util::Json& object, const char* key, std::int32_t min, std::int32_t max) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<std::int64_t>();
  // Values above the signed 64-bit range wrap in the conversion above: 18446744073709551615
  // becomes -1, which would pass as a coordinate. The unsigned comparison rejects them first.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(max)) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

bool opacity_ok(double v) { return std::isfinite(v) && v >= 0.45 && v <= 1.0; }

}  // namespace

fs::path preferences_path() { return config_path().replace_filename("ui-preferences.json"); }

// Fields not set here keep their struct initializers. Each id listed must exist in the catalogue,
// or saving the defaults would be refused.
UIPreferences default_preferences() {
  UIPreferences p;
  p.overlay_actions = {"autopilot", "release_all", "limiter", "curve", "left_blinker", "right_blinker", "hazards", "horn"};
  return p;
}

// Returns a copy with repeated actions removed, or the first broken rule as an error. The first
// occurrence keeps its place: horn, lights, horn becomes horn, lights. An empty action list is
// valid, and numbers are refused rather than clamped.
util::Result<UIPreferences> validate_preferences(const UIPreferences& preferences) {
  UIPreferences checked = preferences;
  checked.overlay_actions.clear();
  std::set<std::string> seen;
  for (const auto& id : preferences.overlay_actions) {
    if (store::overlay_action_def(id) == nullptr) return util::fail("overlay_actions contains an unknown action ID");
    if (seen.insert(id).second) checked.overlay_actions.push_back(id);
  }
  if (preferences.overlay_x < -kMaxPosition || preferences.overlay_x > kMaxPosition)
    return util::fail("overlay_x must be an integer between -32000 and 32000");
  if (preferences.overlay_y < -kMaxPosition || preferences.overlay_y > kMaxPosition)
    return util::fail("overlay_y must be an integer between -32000 and 32000");
  if (preferences.overlay_columns < 1 || preferences.overlay_columns > 6)
    return util::fail("overlay_columns must be an integer between 1 and 6");
  if (!opacity_ok(preferences.overlay_opacity))
    return util::fail("overlay_opacity must be a finite number between 0.45 and 1");
  return checked;
}

// Always yields a usable record. An out-of-range number is not clamped: overlay_columns of 9
// leaves the default in place.
UIPreferences load_preferences(const std::optional<fs::path>& path) {
  const util::Json object = read_object(resolve(path));
  UIPreferences p = default_preferences();
  if (const auto it = object.find("overlay_actions"); it != object.end() && it->is_array()) {
    // Non-strings and unknown ids are filtered out first, since a single unknown id would make
    // validation refuse the whole list; validation then drops the repeats. An array with nothing
    // usable gives an empty list, whereas a missing or non-array member keeps the default actions.
    UIPreferences listed = p;
    listed.overlay_actions.clear();
    for (const auto& element : *it)
      if (element.is_string() && store::overlay_action_def(element.get_ref<const std::string&>()) != nullptr)
        listed.overlay_actions.push_back(element.get<std::string>());
    if (auto checked = validate_preferences(listed)) p.overlay_actions = std::move(checked->overlay_actions);
  }
  if (const auto v = read_int(object, "overlay_x", -kMaxPosition, kMaxPosition)) p.overlay_x = *v;
  if (const auto v = read_int(object, "overlay_y", -kMaxPosition, kMaxPosition)) p.overlay_y = *v;
  if (const auto v = read_int(object, "overlay_columns", 1, 6)) p.overlay_columns = *v;
  // Integers count as numbers here, so an opacity written as 1 is accepted.
  if (const auto it = object.find("overlay_opacity"); it != object.end() && it->is_number()) {
    const double v = it->get<double>();
    if (opacity_ok(v)) p.overlay_opacity = v;
  }
  if (const auto it = object.find("overlay_locked"); it != object.end() && it->is_boolean()) p.overlay_locked = it->get<bool>();
  if (const auto it = object.find("overlay_click_through"); it != object.end() && it->is_boolean())
    p.overlay_click_through = it->get<bool>();
  return p;
}

util::Result<void, ConfigError> save_preferences(const UIPreferences& preferences, const std::optional<fs::path>& path) {
  auto checked = validate_preferences(preferences);
  if (!checked) return util::unexpected(ConfigError::message(checked.error().message));
  const UIPreferences record = std::move(checked).value();

  return save_json_document(resolve(path), save_lock(), kLogTarget, [&](util::Json& document) -> util::Result<void, ConfigError> {
    // Ids of a newer catalogue survive the save; known ids the user removed stay removed.
    std::vector<std::string> actions = record.overlay_actions;
    // Seeded with the record's ids, so the set guards against repeats both within the document and
    // between it and the record.
    std::set<std::string> listed(actions.begin(), actions.end());
    if (const auto it = document.find("overlay_actions"); it != document.end() && it->is_array())
      for (const auto& element : *it)
        if (element.is_string()) {
          const auto& id = element.get_ref<const std::string&>();
          // Unknown ids go after the record's own, once each. With horn in the record and lights,
          // new_x, horn, new_x in the document, the result is horn, new_x: lights is known and was
          // therefore removed on purpose.
          if (store::overlay_action_def(id) == nullptr && listed.insert(id).second) actions.push_back(id);
        }
    // Must come after the loop, because the assignment replaces the array being walked; the kept
    // ids were copied into actions.
    document["overlay_actions"] = actions;
    document["overlay_x"] = record.overlay_x;
    document["overlay_y"] = record.overlay_y;
    document["overlay_columns"] = record.overlay_columns;
    document["overlay_opacity"] = record.overlay_opacity;
    document["overlay_locked"] = record.overlay_locked;
    document["overlay_click_through"] = record.overlay_click_through;
    return {};
  });
}

}  // namespace ui_preferences
}  // namespace drovara::config
