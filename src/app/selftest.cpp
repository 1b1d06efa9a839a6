#include "app/selftest.hpp"

#include <imgui.h>

#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/control_center/theme.hpp"
#include "config/config_error.hpp"
#include "config/features.hpp"
#include "config/section_check.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"
#include "config/tuning_file.hpp"
#include "config/ui_preferences.hpp"
#include "drive/local_autopilot.hpp"
#include "overlay/hotkey.hpp"
#include "overlay/hud_canvas.hpp"
#include "overlay/route_preview.hpp"
#include "overlay/selftest_view.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "service/remote_autopilot.hpp"
#include "shm/shm_link.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace drovara::app {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kSelftestMinWidth = 320;
constexpr std::int32_t kSelftestMinHeight = 260;
constexpr std::size_t kSelftestMinDrawnPixels = 1000;

std::string selftest_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool selftest_env_present(std::string_view name) {
  const auto value = platform::env_var(name);
  return value && !value->empty();
}

// tuning_path()'s own rule: a blank value names no file, and the user's tuning.json would be used.
bool selftest_tuning_named() {
  const auto value = platform::env_var(config::kTuningPathEnv);
  return value && !util::trim_unicode_whitespace(*value).empty();
}

// A GUI context of its own, released on every way out; the caller's current context stays current.
class SelftestGuiContext {
 public:
  SelftestGuiContext() : previous_(ImGui::GetCurrentContext()), context_(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(context_);
    // No imgui.ini or log file in the working folder.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().LogFilename = nullptr;
    apply_theme(ImGui::GetStyle());
    ImGui::SetCurrentContext(previous_);
  }
  ~SelftestGuiContext() {
    ImGui::SetCurrentContext(context_);
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
  }
  SelftestGuiContext(const SelftestGuiContext&) = delete;
  SelftestGuiContext& operator=(const SelftestGuiContext&) = delete;

 private:
  ImGuiContext* previous_;
  ImGuiContext* context_;
};

// Step 8 and 9 on the private controller; it is stopped on every way out of here.
util::Result<util::Json> selftest_controller_status(const StartupValues& values, const SelftestParts& parts) {
  auto made = parts.make_controller();
  if (!made) return util::unexpected(made.error());
  drive::AutopilotHandle controller = std::move(*made);
  util::Status chosen;
  if (values.game) chosen = controller->select_game(std::string(game_id_text(*values.game)));
  if (chosen && values.vehicle) chosen = controller->select_vehicle_profile(std::string(vehicle_profile_text(*values.vehicle)));
  if (!chosen) {
    controller->stop();
    return util::unexpected(chosen.error());
  }
  auto status = parts.read_status(*controller);
  controller->stop();
  if (!status) return util::fail("Autopilot::status() failed: " + status.error().message);
  return std::move(*status);
}

// The checks in their order; the first failure is the result. The controller and the GUI context
// are gone when this returns.
util::Result<util::Json> run_selftest_checks(const StartupValues& values, const SelftestParts& parts,
                                             const std::optional<fs::path>& own_preferences) {
  const config::Features features = config::truck_default_features();
  const util::Json feature_map = config::features_to_map(features);
  if (auto checked = config::merge_section(config::features_to_map(features), feature_map, false, false); !checked)
    return util::fail("Feature schema check failed: " + checked.error().message);

  if (auto checked = config::validate_settings_object(config::settings_to_json(config::default_settings())); !checked)
    return util::fail("Setting schema check failed: " + checked.error().message);

  const config::UIPreferences preferences = config::ui_preferences::default_preferences();
  if (auto checked = config::ui_preferences::validate_preferences(preferences); !checked)
    return util::fail("UIPreferences validation failed: " + checked.error().message);

  if (own_preferences) {
    if (auto saved = config::ui_preferences::save_preferences(preferences, *own_preferences); !saved)
      return util::fail("Temp UIPreferences save failed: " + config::config_error_text(saved.error()));
    if (config::ui_preferences::load_preferences(*own_preferences).overlay_columns != preferences.overlay_columns)
      return util::fail("UIPreferences roundtrip mismatch");
  } else {
    // The caller's own configuration: read where it lives, never written.
    (void)config::ui_preferences::load_preferences();
  }

  ImGuiStyle style;
  // The style the theme really sets, not the record's flag, which is a constant.
  if (!apply_theme(style).dark_mode || !style_is_dark(style)) return util::fail("Theme dark_mode expected true");
  const SelftestGuiContext gui_context;

  auto status = selftest_controller_status(values, parts);
  if (!status) return util::unexpected(status.error());
  for (const char* key : {"features", "settings", "engaged", "assistance"}) {
    if (!status->is_object() || !status->contains(key)) return util::fail(std::string("Status JSON missing '") + key + "'");
  }

  if (!overlay::parse_hotkey(config::default_settings().hotkey_engage))
    return util::fail("Default engage hotkey failed to parse");

  const overlay::StatusView view = overlay::selftest_status_view();
  const overlay::HudFrame frame = parts.render(view, preferences.overlay_columns);
  if (frame.width < kSelftestMinWidth || frame.height < kSelftestMinHeight)
    return util::fail("Rendered offscreen overlay dimensions unexpectedly small");

  const std::size_t whole = frame.pixels.size() / 4 * 4;
  std::size_t drawn = 0;
  for (std::size_t i = 3; i < whole; i += 4) drawn += frame.pixels[i] != 0 ? 1 : 0;
  if (drawn < kSelftestMinDrawnPixels) return util::fail("Rendered offscreen overlay buffer appears blank");

  std::vector<std::uint8_t> bgra(frame.pixels.size(), 0);
  parts.to_bgra(frame.pixels, bgra);
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint8_t alpha = bgra[i + 3];
    if (bgra[i] > alpha || bgra[i + 1] > alpha || bgra[i + 2] > alpha)
      return util::fail("Premultiplied BGRA invariant violated");
  }

  util::Json summary = util::Json::object();
  summary["drawn_pixels"] = drawn;
  summary["features"] = feature_map.size();
  summary["overlay_dib"] = util::Json::array({frame.width, frame.height});
  summary["route_3d_ok"] = route_visible_in_3d(view);
  summary["settings"] = config::kSettingRanges.size();
  summary["version"] = std::string(kProgramVersion);
  return summary;
}

}  // namespace

SelftestParts SelftestParts::standard() {
  SelftestParts parts;
  parts.render = [](const overlay::StatusView& view, std::int32_t columns) { return overlay::render_hud(view, columns); };
  parts.to_bgra = [](std::span<const std::uint8_t> rgba, std::span<std::uint8_t> bgra) {
    overlay::rgba_to_premultiplied_bgra(rgba, bgra);
  };
  // A bare controller: no game to read traffic from, and nothing of the game's to settle on stop.
  parts.make_controller = []() -> util::Result<drive::AutopilotHandle> { return drive::LocalAutopilot::create().handle(); };
  parts.read_status = [](drive::Autopilot& controller) { return service::checked_status(controller); };
  return parts;
}

bool route_visible_in_3d(const overlay::StatusView& view) {
  // Whether a point projects depends only on its depth before the camera, not on the box it is
  // drawn into.
  for (const overlay::Point2& p : view.preview_points) {
    if (!overlay::project_route_3d(overlay::to_truck_frame(view, p[0], p[1]), 0.0, 0, 0)) return false;
  }
  return true;
}

util::Status run_selftest(const StartupValues& values, const SelftestParts& parts, std::ostream& out) {
  const bool config_named = selftest_env_present(config::kConfigPathEnv);
  const bool tuning_named = selftest_tuning_named();
  const bool section_named = selftest_env_present(shm::kSectionEnvVar);
  const std::string pid = std::to_string(platform::current_process_id());

  // The folder is made whenever a file of the user's could otherwise be opened: config.json and
  // ui-preferences.json beside it, or tuning.json, which the private controller opens (and would
  // create or rewrite).
  std::optional<fs::path> folder;
  if (!config_named || !tuning_named) {
    platform::OsError error;
    folder = platform::create_exclusive_temp_dir(std::string(kSelftestFolderPrefix) + pid + "_", error);
    if (!folder) return util::fail("Failed creating selftest temp dir: " + error.message);
  }
  std::optional<fs::path> own_preferences;
  if (!config_named) {
    platform::set_env_var(config::kConfigPathEnv, selftest_utf8(*folder / "config.json"));
    own_preferences = *folder / "ui-preferences.json";
  }
  if (!tuning_named) platform::set_env_var(config::kTuningPathEnv, selftest_utf8(*folder / "tuning.json"));
  // No game plug-in serves this section, so every game link of this process finds no game.
  if (!section_named) platform::set_env_var(shm::kSectionEnvVar, "Local\\Tarvossa.Selftest." + pid);

  auto summary = run_selftest_checks(values, parts, own_preferences);

  if (!config_named) platform::unset_env_var(config::kConfigPathEnv);
  if (!tuning_named) platform::unset_env_var(config::kTuningPathEnv);
  if (folder) {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
  }
  if (!section_named) platform::unset_env_var(shm::kSectionEnvVar);

  if (!summary) return util::unexpected(summary.error());
  out << kSelftestOkPrefix << util::dump_compact(*summary) << '\n' << std::flush;
  return {};
}

util::Status run_selftest(const StartupValues& values) { return run_selftest(values, SelftestParts::standard(), std::cout); }

}  // namespace drovara::app
