// The Settings screen: its rows and ranges in either unit, the lights switch and the hotkey
// verdicts, the object "Apply & Save Config" sends, and "Revert Unsaved".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/control_center/settings_screen.hpp"
#include "command_text.hpp"
#include "config/settings.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using test::command_texts;
using test::json_of;
using util::Json;

const SettingsSlider& slider_of(const std::vector<SettingsSlider>& sliders, std::string_view key) {
  for (const SettingsSlider& s : sliders) {
    if (s.key == key) return s;
  }
  ADD_FAILURE() << "no slider " << key;
  return sliders.front();
}

TEST(SettingsScreen, EveryNumericSettingHasOneRowInItsGroup) {
  std::size_t rows = 0;
  for (std::string_view group : kSettingsGroups) rows += settings_sliders(group, "metric", SettingsBuffer{}).size();
  EXPECT_EQ(rows, 20u);
  const auto runtime = settings_sliders("Runtime", "metric", SettingsBuffer{});
  ASSERT_EQ(runtime.size(), 1u);
  EXPECT_EQ(runtime[0].min, 5);
  EXPECT_EQ(runtime[0].max, 50);
  EXPECT_EQ(runtime[0].step, 5);
  EXPECT_EQ(settings_sliders("Blinkers & Lights", "metric", SettingsBuffer{}).back().label, "Manual lights pause (s)");
}

TEST(SettingsScreen, SpeedRowsShowTheirUnitAndRangeAndStoreKmh) {
  SettingsBuffer buffer;
  struct Case {
    const char* units;
    const char* label;
    double max;
    double offset_min;
  };
  const Case cases[] = {
      {"imperial", "Manual set speed (mph; 0 = unset)", 124.2742, -12.4274},
      {"metric", "Manual set speed (km/h; 0 = unset)", 200, -20},
      {"Imperial", "Manual set speed (km/h; 0 = unset)", 200, -20},
      {"", "Manual set speed (km/h; 0 = unset)", 200, -20},
  };
  for (const Case& c : cases) {
    const auto speeds = settings_sliders("Speed & Targets", c.units, buffer);
    const SettingsSlider& manual = slider_of(speeds, "manual_speed_kmh");
    EXPECT_EQ(manual.label, c.label) << c.units;
    EXPECT_EQ(manual.min, 0) << c.units;
    EXPECT_NEAR(manual.max, c.max, 1e-4) << c.units;
    EXPECT_EQ(manual.step, 1) << c.units;
    const SettingsSlider& offset = slider_of(speeds, "speed_offset_kmh");
    EXPECT_NEAR(offset.min, c.offset_min, 1e-4) << c.units;
    EXPECT_NEAR(offset.max, -c.offset_min, 1e-4) << c.units;
  }
  settings_slider_moved(buffer, "manual_speed_kmh", 50, "imperial");
  EXPECT_NEAR(buffer.numeric_settings["manual_speed_kmh"], 80.4672, 1e-9);
  EXPECT_TRUE(buffer.settings_dirty);
  // Clamped in the key's own unit; a missing key shows its minimum.
  settings_slider_moved(buffer, "speed_offset_kmh", 13, "imperial");
  EXPECT_EQ(buffer.numeric_settings["speed_offset_kmh"], 20);
  EXPECT_EQ(slider_of(settings_sliders("Braking & Curves", "metric", buffer), "queue_gap_m").value, 2);
  // The lights pause snaps to whole minutes.
  settings_slider_moved(buffer, "lights_manual_pause_s", 100, "metric");
  EXPECT_EQ(buffer.numeric_settings["lights_manual_pause_s"], 120);
}

TEST(SettingsScreen, HotkeyVerdicts) {
  EXPECT_EQ(hotkey_verdict("ctrl+alt+a"), "Valid");
  EXPECT_EQ(hotkey_verdict("CTRL+ALT+A"), "Valid");
  EXPECT_EQ(hotkey_verdict("ctrl+alt+"), "Invalid syntax");
  EXPECT_EQ(hotkey_verdict(""), "Invalid syntax");
}

TEST(SettingsScreen, ApplySendsTheWholeBufferWithoutInvalidHotkeysThenTheSave) {
  SettingsBuffer buffer;
  buffer.numeric_settings = {{"loop_hz", 30}, {"acc_time_gap_s", 2}, {"limiter_kmh", std::nan("")}};
  buffer.lights_always_on = true;
  buffer.hotkey_engage = "ctrl+alt+a";
  buffer.hotkey_release_all = "ctrl+alt+";
  buffer.hotkey_limiter = "SHIFT+L";
  buffer.hotkey_curve = "ctrl+alt+c";
  buffer.settings_dirty = true;
  const auto commands = settings_apply_commands(buffer, Json::object());
  EXPECT_EQ(command_texts(commands),
            (std::vector<std::string>{
                R"(UpdateSettings {"acc_time_gap_s":2.0,"hotkey_curve":"ctrl+alt+c","hotkey_engage":"ctrl+alt+a",)"
                R"("hotkey_limiter":"SHIFT+L","lights_always_on":true,"limiter_kmh":null,"loop_hz":30.0} autosave)",
                "SaveProfile"}));
  EXPECT_FALSE(buffer.settings_dirty);
  // Every text goes to the hotkey thread, the invalid one too.
  EXPECT_EQ(buffer_hotkey_texts(buffer)[1], "ctrl+alt+");
}

// The update carries max_speed_kmh, and an update with it but without a speed mode is an old
// caller's "manual at max_speed_kmh": a save that edited nothing switched road-limit driving to
// manual at the profile's maximum. The mode goes along as the controller reports it.
TEST(SettingsScreen, ApplyKeepsTheControllersSpeedMode) {
  SettingsBuffer buffer;
  std::atomic<std::uint64_t> epoch{0};
  const Json status = json_of(
      R"({"vehicle":{"revision":1},"settings":{"speed_mode":"road_limit","max_speed_kmh":85,"manual_speed_kmh":60}})");
  sync_settings_from_status(buffer, epoch, nullptr, status);
  const auto commands = settings_apply_commands(buffer, status);
  ASSERT_FALSE(commands.empty());
  const auto* update = std::get_if<gui::UpdateSettings>(&commands.front());
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->settings->at("speed_mode"), "road_limit");
  EXPECT_EQ(update->settings->at("max_speed_kmh"), 85.0);
  // A status without settings sends no mode of its own invention.
  const auto bare = settings_apply_commands(buffer, Json::object());
  EXPECT_FALSE(std::get<gui::UpdateSettings>(bare.front()).settings->contains("speed_mode"));
}

TEST(SettingsScreen, RevertPutsEveryMovedSliderBackAtOnce) {
  SettingsBuffer buffer;
  std::atomic<std::uint64_t> epoch{0};
  const Json status =
      json_of(R"({"vehicle":{"revision":3},"settings":{"loop_hz":20,"queue_gap_m":4,"limiter_kmh":90}})");
  sync_settings_from_status(buffer, epoch, nullptr, status);
  settings_slider_moved(buffer, "loop_hz", 40, "metric");
  settings_slider_moved(buffer, "queue_gap_m", 8, "metric");
  settings_slider_moved(buffer, "limiter_kmh", 120, "metric");
  sync_settings_from_status(buffer, epoch, nullptr, status);
  EXPECT_EQ(buffer.numeric_settings["loop_hz"], 40);  // dirty: kept
  settings_revert(buffer, epoch, nullptr, status);
  EXPECT_FALSE(buffer.settings_dirty);
  EXPECT_EQ(buffer.numeric_settings, (std::map<std::string, double>{{"limiter_kmh", 90}, {"loop_hz", 20}, {"queue_gap_m", 4}}));
  EXPECT_EQ(epoch.load(), 1u);
}

}  // namespace
}  // namespace drovara::app
