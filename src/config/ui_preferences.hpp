#pragma once
// The HUD overlay's preferences in ui-preferences.json beside config.json: which actions the
// overlay offers as chips and in which order, where the window stands, chips per row, opacity,
// lock and click-through. Loading is lenient (defaults for anything unusable); a save is checked
// strictly first and keeps every member of the file it does not own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "util/result.hpp"

namespace drovara::config {

struct UIPreferences {
  std::vector<std::string> overlay_actions;
  std::int32_t overlay_x = 40;  // screen pixels
  std::int32_t overlay_y = 40;
  std::int32_t overlay_columns = 4;  // chips per row
  double overlay_opacity = 0.94;
  bool overlay_locked = false;
  bool overlay_click_through = false;  // this file's own switch, not the setting in config.json
  friend bool operator==(const UIPreferences&, const UIPreferences&) = default;
};

enum class OverlayActionKind : std::uint8_t { AutopilotToggle, ReleaseAll, FeatureToggle, ButtonTap, ButtonHold, CameraPreset };

struct OverlayActionDef {
  std::string_view id;
  std::string_view label;
  std::string_view group;  // "Assistance", "Truck" or "Camera"
  OverlayActionKind kind;
  std::optional<std::string_view> target;       // feature name, or the game input pressed
  std::optional<std::string_view> state_field;  // truck flag showing the thing is on
  std::optional<std::uint8_t> camera;           // camera preset of a camera row
};

namespace store {
// The 20 overlay actions in catalogue order, and the lookup by exact id.
const std::vector<OverlayActionDef>& overlay_actions();
const OverlayActionDef* overlay_action_def(std::string_view id);
}  // namespace store

namespace ui_preferences {

// config_path() with its file name replaced by "ui-preferences.json".
std::filesystem::path preferences_path();

UIPreferences default_preferences();
// Never fails; an unparsable file or a root that is not an object is warned about.
UIPreferences load_preferences(const std::optional<std::filesystem::path>& path = std::nullopt);
// The record with repeated action ids dropped, or the first failing member's message.
util::Result<UIPreferences> validate_preferences(const UIPreferences& preferences);
// Checks, then saves atomically under this file's own lock with a one-time backup.
util::Result<void, ConfigError> save_preferences(const UIPreferences& preferences,
                                                 const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace ui_preferences
}  // namespace drovara::config
