/*
 * Draws the two cards of the Overlay screen with ImGui and turns what the user changed into state.
 * The display switches go to set_overlay_switch as soon as their box is drawn, while the
 * persistent options and the chip ticks are gathered first and applied after their widgets.
 * Widgets edit local copies, so ui_prefs changes just in the apply functions, which end with one
 * call to apply_overlay_prefs. The check boxes, sliders and drag fields are also recorded under an
 * id with the value they show.
 */
#include "app/control_center/overlay_screen.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/control_center/screen_sections.hpp"
#include "app/control_center/ui_layer.hpp"
#include "overlay/hud_messages.hpp"
#include "overlay/status_view.hpp"

namespace drovara::app {

namespace {

constexpr float kOverlayIntroGap = 10;
constexpr float kOverlayRowGap = 6;
constexpr float kOverlayDragWidth = 90;
constexpr const char* kOverlayIntro =
    "Uses WS_EX_LAYERED + WS_EX_NOACTIVATE + UpdateLayeredWindow. Run ETS2/ATS in Borderless or Windowed mode so "
    "the overlay composites over the game.";

void overlay_title(ui::Recorder& recorder, std::string_view id, std::string_view title) {
  // push_font tells whether a font was pushed; popping without that check would take someone
  // else's font off ImGui's stack.
  const bool strong = ui::push_font(FontSlot::Strong);
  ui::text(recorder, id, title, control_center_theme().text);
  if (strong) ImGui::PopFont();
}

void overlay_gap(float height) { ImGui::Dummy(ImVec2(0, height)); }

// A check box on `value`; true when the user changed it this frame.
bool overlay_checkbox(ui::Recorder& recorder, std::string_view id, std::string_view label, bool& value) {
  // The id scopes the widget, so two boxes with the same label stay distinct to ImGui. Both ends
  // are passed because a string_view need not end in a null; the label is copied because Checkbox
  // needs one that does.
  ImGui::PushID(id.data(), id.data() + id.size());
  const std::string shown(label);
  const bool changed = ImGui::Checkbox(shown.c_str(), &value);
  ImGui::PopID();
  // ImGui has already flipped `value` by now, so the recorded mark shows the state after this
  // frame's click.
  ui::record_last(recorder, id, fmt::format("{} {}", value ? "[x]" : "[ ]", label), control_center_theme().text,
                  true);
  return changed;
}

std::int32_t overlay_coordinate(int value) {
  // Bounds the coordinate again on its way into the preferences, since apply_overlay_option_edits
  // takes whatever edits its caller built: 40000 becomes 32000 and -40000 becomes -32000.
  return std::clamp(value, -kOverlayCoordinateLimit, kOverlayCoordinateLimit);
}

// A whole-number drag field; the edit when the user changed it.
std::optional<int> overlay_drag(ui::Recorder& recorder, std::string_view id, std::int32_t value) {
  int shown = value;
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::SetNextItemWidth(kOverlayDragWidth);
  // AlwaysClamp holds typed numbers to the limits too, where ImGui would otherwise bound only
  // dragging. "##" hides the label, and the pushed id tells the X and Y fields apart.
  const bool changed = ImGui::DragInt("##drag", &shown, 1.0f, -kOverlayCoordinateLimit, kOverlayCoordinateLimit,
                                      "%d", ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopID();
  ui::record_last(recorder, id, std::to_string(shown), control_center_theme().text, true);
  return changed ? std::optional<int>(shown) : std::nullopt;
}

void draw_overlay_switches(const SectionContext& context) {
  ControlCenterApp& app = context.app;
  // ImGui toggles this local rather than the app's flag, so the flag changes in set_overlay_switch
  // together with the work that goes with it.
  bool hud_visible = app.hud_visible;
  if (overlay_checkbox(context.recorder, "hud_window_switch", "Show HUD Overlay Window", hud_visible)) {
    set_overlay_switch(app, context.frame, OverlaySwitch::HudWindow, hud_visible);
  }
  ImGui::SameLine();
  bool corridor = app.show_route_corridor;
  if (overlay_checkbox(context.recorder, "route_corridor_switch", "Show Route Corridor", corridor)) {
    set_overlay_switch(app, context.frame, OverlaySwitch::RouteCorridor, corridor);
  }
  ImGui::SameLine();
  bool projection = app.projection_3d;
  if (overlay_checkbox(context.recorder, "projection_switch", "3D Perspective Projection", projection)) {
    set_overlay_switch(app, context.frame, OverlaySwitch::Projection3d, projection);
  }
}

OverlayOptionEdits draw_overlay_options(const SectionContext& context) {
  const config::UIPreferences& prefs = context.app.ui_prefs;
  ui::Recorder& recorder = context.recorder;
  // Starts empty; a field is filled just when its widget reports a change, so untouched
  // preferences are not rewritten.
  OverlayOptionEdits edits;
  bool click_through = prefs.overlay_click_through;
  if (overlay_checkbox(recorder, "click_through_box", "Click-Through (pass mouse to game)", click_through)) {
    edits.click_through = click_through;
  }
  ImGui::SameLine();
  bool locked = prefs.overlay_locked;
  if (overlay_checkbox(recorder, "lock_header_box", "Lock Header Position", locked)) edits.locked = locked;
  overlay_gap(kOverlayRowGap);

  int columns = prefs.overlay_columns;
  ImGui::SetNextItemWidth(control_center_theme().slider_width);
  if (ImGui::SliderInt("Overlay Grid Columns", &columns, kOverlayColumnsMin, kOverlayColumnsMax, "%d",
                       ImGuiSliderFlags_AlwaysClamp)) {
    edits.columns = columns;
  }
  ui::record_last(recorder, "overlay_columns", std::to_string(columns), control_center_theme().text, true);
  double opacity = prefs.overlay_opacity;
  ImGui::SetNextItemWidth(control_center_theme().slider_width);
  // The value and both bounds go in by address as untyped data, so all three must be double to
  // match ImGuiDataType_Double.
  if (ImGui::SliderScalar("Overlay Opacity", ImGuiDataType_Double, &opacity, &kOverlayOpacityMin,
                          &kOverlayOpacityMax, "%.2f", ImGuiSliderFlags_AlwaysClamp)) {
    edits.opacity = opacity;
  }
  ui::record_last(recorder, "overlay_opacity", fmt::format("{:.2f}", opacity), control_center_theme().text, true);

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("X:");
  ImGui::SameLine();
  edits.x = overlay_drag(recorder, "overlay_x", prefs.overlay_x);
  ImGui::SameLine();
  ImGui::TextUnformatted("Y:");
  ImGui::SameLine();
  edits.y = overlay_drag(recorder, "overlay_y", prefs.overlay_y);
  ImGui::SameLine();
  // The caption spells out the value of kOverlayResetCoordinate, so the two have to change
  // together.
  edits.reset_position = ui::button(recorder, "overlay_reset_position", "Reset to (40, 40)", true);
  return edits;
}

}  // namespace

void set_overlay_switch(ControlCenterApp& app, const FrameData& frame, OverlaySwitch which, bool on) {
  switch (which) {
    case OverlaySwitch::HudWindow:
      app.hud_visible = on;
      // Without a HUD just the flag is kept, as there is nothing to send to.
      if (!app.hud) return;
      if (on) {
        // The view goes out before the show command, so the window appears with current content.
        overlay::send_status_view(
            *app.hud, overlay::build_status_view(frame.telemetry, *frame.status, app.ui_prefs, frame.display_units,
                                                 app.show_route_corridor, app.projection_3d, app.held_inputs));
      }
      overlay::send_hud_visibility(*app.hud, on);
      // Returns rather than breaks: the push time below serves the corridor and 3D switches, whose
      // change travels in a later view.
      return;
    case OverlaySwitch::RouteCorridor:
      app.show_route_corridor = on;
      break;
    case OverlaySwitch::Projection3d:
      app.projection_3d = on;
      break;
  }
  // Due at once: the frame update pushes a fresh view to a visible HUD on its next pass.
  app.last_hud_push = app.clock->steady_now() - std::chrono::seconds(1);
}

void apply_overlay_option_edits(ControlCenterApp& app, const OverlayOptionEdits& edits) {
  // draw_overlay_section calls this on every frame, so this test is what keeps an untouched frame
  // from applying the preferences again.
  if (!edits.any()) return;
  config::UIPreferences& prefs = app.ui_prefs;
  if (edits.click_through) prefs.overlay_click_through = *edits.click_through;
  if (edits.locked) prefs.overlay_locked = *edits.locked;
  if (edits.columns) prefs.overlay_columns = std::clamp(*edits.columns, kOverlayColumnsMin, kOverlayColumnsMax);
  if (edits.opacity) {
    // The slider moves in hundredths; a value that is not a number keeps the old one.
    const double stepped = std::round(*edits.opacity * 100.0) / 100.0;
    // For example 0.4567 becomes 46 / 100 = 0.46, and 0.2 is raised to 0.45. Infinity fails the
    // test as NaN does; clamp alone would turn infinity into 1.0 and let NaN through.
    if (std::isfinite(stepped)) prefs.overlay_opacity = std::clamp(stepped, kOverlayOpacityMin, kOverlayOpacityMax);
  }
  if (edits.x) prefs.overlay_x = overlay_coordinate(*edits.x);
  if (edits.y) prefs.overlay_y = overlay_coordinate(*edits.y);
  // Runs after the X and Y edits, so a reset wins over a drag reported in the same frame.
  if (edits.reset_position) {
    prefs.overlay_x = kOverlayResetCoordinate;
    prefs.overlay_y = kOverlayResetCoordinate;
  }
  apply_overlay_prefs(app);
}

// Walks the chip table, not the saved list, so an id in overlay_actions that has no chip gets no
// box.
std::vector<OverlayChipBox> overlay_chip_boxes(const config::UIPreferences& prefs) {
  std::vector<OverlayChipBox> boxes;
  for (const overlay::OverlayChip& chip : overlay::overlay_chips()) {
    const std::string id(chip.id);
    const bool ticked = std::find(prefs.overlay_actions.begin(), prefs.overlay_actions.end(), id) !=
                        prefs.overlay_actions.end();
    boxes.push_back(OverlayChipBox{id, fmt::format("{} ({})", chip.label, chip.group), ticked});
  }
  return boxes;
}

void edit_overlay_actions(std::vector<std::string>& actions, const OverlayChipEdit& edit) {
  if (edit.ticked) {
    if (std::find(actions.begin(), actions.end(), edit.id) == actions.end()) actions.push_back(edit.id);
    return;
  }
  // remove moves the kept ids forward in their order and erase drops the tail: clearing "a" from
  // {a, b, a} leaves {b}.
  actions.erase(std::remove(actions.begin(), actions.end(), edit.id), actions.end());
}

void apply_overlay_chip_edits(ControlCenterApp& app, const std::vector<OverlayChipEdit>& edits) {
  if (edits.empty()) return;
  // Each edit works on the result of the one before, so a tick followed by a clear of the same id
  // leaves it absent.
  for (const OverlayChipEdit& edit : edits) edit_overlay_actions(app.ui_prefs.overlay_actions, edit);
  apply_overlay_prefs(app);
}

void draw_overlay_section(const SectionContext& context) {
  overlay_title(context.recorder, "overlay_title", "Win32 Layered DIB Overlay & 3D Route HUD");
  const bool small = ui::push_font(FontSlot::Small);
  // The wrap position is an x coordinate in the window, not a width, hence the cursor's x is
  // added.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + ui::content_width());
  ui::text(context.recorder, "overlay_intro", kOverlayIntro, palette::kGrey);
  ImGui::PopTextWrapPos();
  if (small) ImGui::PopFont();
  overlay_gap(kOverlayIntroGap);
  draw_overlay_switches(context);
  overlay_gap(kOverlayRowGap);
  apply_overlay_option_edits(context.app, draw_overlay_options(context));
}

void draw_overlay_chips_section(const SectionContext& context) {
  overlay_title(context.recorder, "overlay_chips_title", "Overlay Action Chips");
  overlay_gap(kOverlayRowGap);
  std::vector<OverlayChipEdit> edits;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // What a box takes besides its text: a square one frame height wide, then the inner spacing.
  const float box = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x;
  float row_left = ui::content_width();
  bool first = true;
  for (OverlayChipBox& chip : overlay_chip_boxes(context.app.ui_prefs)) {
    // Wraps onto a new line when the box would run past the card's edge.
    const float width = box + ImGui::CalcTextSize(chip.label.c_str()).x;
    // With 300 of content width, spacing 8 and boxes 140 wide, the first leaves 160, the second
    // needs 148 and leaves 12, and the third no longer fits, so it starts a line and leaves 160
    // again. The first box must not call SameLine, or it would join the item above.
    if (!first && width + spacing <= row_left) {
      ImGui::SameLine();
      row_left -= width + spacing;
    } else {
      row_left = ui::content_width() - width;
    }
    first = false;
    // The tick lands in this frame's copy of the box; the saved list is changed after the loop, in
    // one go.
    if (overlay_checkbox(context.recorder, fmt::format("chip_{}", chip.id), chip.label, chip.ticked)) {
      edits.push_back(OverlayChipEdit{chip.id, chip.ticked});
    }
  }
  apply_overlay_chip_edits(context.app, edits);
}

}  // namespace drovara::app
