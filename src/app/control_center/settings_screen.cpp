/*
 * Edits the settings and hotkeys held in the app's SettingsBuffer and hands them on when asked.
 * Numbers are kept in stored units: settings_sliders converts them for display, and
 * settings_slider_moved converts a moved one back and marks the buffer dirty. Apply passes the
 * hotkey texts to the hotkey thread and sends a settings update followed by a profile save. Revert
 * clears the dirty mark and syncs the buffer from the status.
 */
#include "app/control_center/settings_screen.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/control_center/screen_sections.hpp"
#include "app/control_center/screen_widgets.hpp"
#include "app/control_center/slider_units.hpp"
#include "app/control_center/status_keys.hpp"
#include "app/control_center/ui_layer.hpp"
#include "config/settings.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::app {

namespace {

using util::Json;

constexpr float kSettingsTitleGap = 6;
constexpr float kHotkeyFieldWidth = 170;

std::string settings_label(std::string_view label, std::string_view display_units) {
  // Any text other than "imperial" selects km/h.
  const std::string_view unit = display_units == "imperial" ? "mph" : "km/h";
  std::string out(label);
  // The search resumes behind the inserted unit, so replaced text is not scanned again. The 6
  // below is the length of "{unit}": "Limit ({unit})" becomes "Limit (km/h)".
  for (auto at = out.find("{unit}"); at != std::string::npos; at = out.find("{unit}", at + unit.size())) {
    out.replace(at, 6, unit);
  }
  return out;
}

const SettingsSchemaRow* schema_row(std::string_view key) {
  for (const SettingsSchemaRow& row : kSettingsSchema) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

}  // namespace

std::vector<SettingsSlider> settings_sliders(std::string_view group, std::string_view display_units,
                                             const SettingsBuffer& buffer) {
  std::vector<SettingsSlider> sliders;
  for (const SettingsSchemaRow& row : kSettingsSchema) {
    if (row.group != group) continue;
    const auto range = config::setting_range(row.key);
    // A row without a range has no ends for a slider, so it is left out.
    if (!range) continue;
    const auto found = buffer.numeric_settings.find(std::string(row.key));
    // A key the buffer does not hold yet is shown at the low end of its range; the buffer itself
    // is not filled in.
    const double value = found == buffer.numeric_settings.end() ? range->first : found->second;
    // Value and both ends go through the same conversion, so the handle sits in the right place in
    // either unit. The step is passed on as the schema has it.
    sliders.push_back(SettingsSlider{row.key, settings_label(row.label, display_units),
                                     shown_setting_value(row.key, value, display_units),
                                     shown_setting_value(row.key, range->first, display_units),
                                     shown_setting_value(row.key, range->second, display_units), row.step,
                                     setting_decimals(row.key, row.step, display_units)});
  }
  return sliders;
}

void settings_slider_moved(SettingsBuffer& buffer, std::string_view key, double shown,
                           std::string_view display_units) {
  const SettingsSchemaRow* row = schema_row(key);
  const auto range = config::setting_range(key);
  // An unknown key, or one without a range, changes nothing and leaves the dirty mark as it was.
  if (row == nullptr || !range) return;
  // `shown` is in display units, whereas the step and range come straight from the schema and the
  // config, as they were before settings_sliders converted them.
  buffer.numeric_settings[std::string(key)] =
      stored_setting_value(key, shown, row->step, range->first, range->second, display_units);
  buffer.settings_dirty = true;
}

std::string_view hotkey_verdict(std::string_view text) {
  // The same test as in settings_apply_object, so a text marked invalid here is one the update
  // leaves out.
  return overlay::parse_hotkey(text) ? "Valid" : "Invalid syntax";
}

Json settings_apply_object(const SettingsBuffer& buffer) {
  Json object = Json::object();
  for (const auto& [key, value] : buffer.numeric_settings) object[key] = util::json_number(value);
  object["lights_always_on"] = buffer.lights_always_on;
  for (const HotkeyRow& row : kHotkeyRows) {
    // row.text is a pointer to a member, so each table row picks its own string in the buffer.
    const std::string& text = buffer.*row.text;
    // An unparsable text is left out: the controller keeps its binding for that key.
    if (overlay::parse_hotkey(text)) object[std::string(row.key)] = text;
  }
  return object;
}

overlay::HotkeyTexts buffer_hotkey_texts(const SettingsBuffer& buffer) {
  // Filled by position, so the order has to match the fields of HotkeyTexts; a swap could compile
  // and still tie a text to the wrong action. Texts go in unparsed, invalid ones included.
  return overlay::HotkeyTexts{buffer.hotkey_engage, buffer.hotkey_release_all, buffer.hotkey_limiter,
                              buffer.hotkey_curve};
}

std::vector<GuiCommand> settings_apply_commands(SettingsBuffer& buffer, const Json& status) {
  Json update = settings_apply_object(buffer);
  // The screen does not edit the speed mode, but the update carries max_speed_kmh: without the mode
  // beside it the controller reads the update as an old caller's "manual at max_speed_kmh". The
  // mode is the controller's own from this frame's status, so a save leaves it as it is.
  const Json* mode = util::json_member(util::json_member(&status, "settings"), "speed_mode");
  // Without a text mode in the status the key is left out of the update.
  if (mode != nullptr && mode->is_string()) update["speed_mode"] = *mode;
  std::vector<GuiCommand> commands;
  // The update comes before the save in the list, so that the profile is saved with the new
  // values. `update` is moved from here and must not be used afterwards.
  commands.emplace_back(gui::UpdateSettings{std::make_shared<const Json>(std::move(update)), true});
  commands.emplace_back(gui::SaveProfile{});
  // Cleared once the commands are built, before the caller has sent them.
  buffer.settings_dirty = false;
  return commands;
}

void settings_revert(SettingsBuffer& buffer, std::atomic<std::uint64_t>& epoch, overlay::HotkeyThreadHandle* hotkeys,
                     const Json& status) {
  // Cleared before the sync, which therefore sees a buffer no longer marked as edited.
  buffer.settings_dirty = false;
  sync_settings_from_status(buffer, epoch, hotkeys, status);
}

void draw_settings_group(const SectionContext& context, std::string_view title) {
  SettingsBuffer& buffer = context.app.settings;
  const std::string& units = context.frame.display_units;
  ui::strong_text(context.recorder, fmt::format("settings_group_{}", title), title, palette::kBrightTeal);
  ui::gap(kSettingsTitleGap);
  // The sliders are copies made for this frame: dragging alters shown.value, and just a reported
  // change is written back. Redrawing therefore neither rounds stored values nor marks the buffer
  // dirty.
  for (SettingsSlider& shown : settings_sliders(title, units, buffer)) {
    const ui::SliderState state = ui::slider(context.recorder, fmt::format("settings_{}", shown.key), shown.label,
                                             shown.value, shown.min, shown.max, shown.decimals);
    if (state.changed) settings_slider_moved(buffer, shown.key, shown.value, units);
  }
  // This box is not among the schema's sliders, so it is added by title and edits the buffer
  // directly.
  if (title == "Blinkers & Lights") {
    if (ui::check_box(context.recorder, "lights_always_on", kLightsAlwaysOnLabel, buffer.lights_always_on)) {
      buffer.settings_dirty = true;
    }
  }
}

void draw_hotkeys_grid(const SectionContext& context) {
  SettingsBuffer& buffer = context.app.settings;
  ui::strong_text(context.recorder, "hotkeys_title", "Global Hotkeys (active while ETS2/ATS has focus)",
                  control_center_theme().text);
  ui::gap(kSettingsTitleGap);
  // Cell padding on both sides of a cell adds up to the 12 × 8 spacing between them.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 4));
  if (ImGui::BeginTable("hotkeys_grid", 3, ImGuiTableFlags_SizingFixedFit)) {
    // Widths set, not fitted, as in the policy grid: a fitted column starts narrow.
    float label_width = 0;
    // Begin and end are passed because a label view need not end in a null.
    for (const HotkeyRow& row : kHotkeyRows) label_width = std::max(label_width, ImGui::CalcTextSize(row.label.data(), row.label.data() + row.label.size()).x);
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_width);
    ImGui::TableSetupColumn("text", ImGuiTableColumnFlags_WidthFixed, kHotkeyFieldWidth);
    ImGui::TableSetupColumn("verdict", ImGuiTableColumnFlags_WidthStretch);
    for (const HotkeyRow& row : kHotkeyRows) {
      std::string& text = buffer.*row.text;
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ui::text(context.recorder, fmt::format("{}_label", row.key), row.label, control_center_theme().text);
      ImGui::TableSetColumnIndex(1);
      if (ui::text_field(context.recorder, row.key, text, kHotkeyFieldWidth)) buffer.settings_dirty = true;
      ImGui::TableSetColumnIndex(2);
      // Parsed after the field has been drawn, so the verdict and its colour belong to the text as
      // edited this frame.
      const bool valid = overlay::parse_hotkey(text).has_value();
      ui::text(context.recorder, fmt::format("{}_verdict", row.key), hotkey_verdict(text),
               valid ? palette::kBrightTeal : palette::kAmber);
    }
    // Belongs inside the if, as ImGui wants EndTable just when BeginTable returned true; the style
    // pop below matches a push made either way.
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void draw_settings_footer(const SectionContext& context) {
  ControlCenterApp& app = context.app;
  const Json& status = *context.frame.status;
  ui::ButtonLook look;
  look.text = palette::kNearBlack;
  look.fill = palette::kTeal;
  const bool strong = ui::push_font(FontSlot::Strong);
  // Both buttons are drawn before either click is acted on, so the row looks the same whatever the
  // click does.
  const bool apply = ui::styled_button(context.recorder, "settings_apply", "Apply & Save Config", look);
  if (strong) ImGui::PopFont();
  ImGui::SameLine();
  const bool revert = ui::button(context.recorder, "settings_revert", "Revert Unsaved", true);
  if (apply) {
    // Every text goes to the hotkey thread, which registers what it can parse.
    if (app.hotkeys) overlay::update_hotkey_bindings(*app.hotkeys, buffer_hotkey_texts(app.settings));
    app.send_gui_commands(status, settings_apply_commands(app.settings, status), kSettingsAppliedNotice);
  }
  // The hotkey thread is optional; without one, a null pointer is passed.
  if (revert) settings_revert(app.settings, *app.command_epoch, app.hotkeys ? &*app.hotkeys : nullptr, status);
}

}  // namespace drovara::app
