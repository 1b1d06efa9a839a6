/*
 * Builds the top bar's buttons as plain records from the window's flags and the polled status,
 * then measures, draws and acts on them. Measuring and drawing take their buttons from the same
 * function and their padding from the same style helper, so both agree on the row's width for the
 * same frame. A click is remembered while the row is drawn and handled afterwards with that
 * frame's status. The measuring and drawing functions need a current ImGui frame, and frame.status
 * must be set.
 */
#include "app/control_center/top_bar.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/control_center/status_keys.hpp"
#include "app/control_center/ui_layer.hpp"
#include "overlay/status_view.hpp"
#include "util/json_member.hpp"

namespace drovara::app {

namespace {

using util::Json;

ImVec4 top_bar_colour(Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

// Must match what ImGui::Button will take: the label in the same font plus the frame padding on
// both sides. A 60 pixel label is 84 wide with the theme's padding of 12, and 70 with the compact
// padding of 5.
float top_bar_button_width(const TopBarButton& button) {
  const bool strong = button.strong && ui::push_font(FontSlot::Strong);
  const float width = ImGui::CalcTextSize(button.label.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  // Pops only when the push reported success, which keeps the font stack balanced.
  if (strong) ImGui::PopFont();
  return width;
}

// One button in its look; true when clicked this frame.
bool draw_top_bar_button(ui::Recorder& recorder, const TopBarButton& button, float row_height) {
  // Centres the button in the bar: a height of 50 and a frame of 26 put it at 12. A bar lower than
  // the button gives 0, not a negative position.
  ImGui::SetCursorPosY(std::max(0.0f, (row_height - ImGui::GetFrameHeight()) * 0.5f));
  // Counts the colours pushed, since each is optional and the pop below must remove exactly that
  // many.
  int colours = 0;
  if (button.text) {
    ImGui::PushStyleColor(ImGuiCol_Text, top_bar_colour(*button.text));
    ++colours;
  }
  if (button.fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, top_bar_colour(*button.fill));
    ++colours;
  }
  if (button.stroke) {
    ImGui::PushStyleColor(ImGuiCol_Border, top_bar_colour(*button.stroke));
    ++colours;
  }
  // Pushed even without a stroke: the width of 0 then hides the border that the theme gives every
  // frame.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, button.stroke ? button.stroke_width : 0.0f);
  const bool strong = button.strong && ui::push_font(FontSlot::Strong);
  ImGui::PushID(button.id.c_str());
  ImGui::BeginDisabled(!button.enabled);
  const bool clicked = ImGui::Button(button.label.c_str()) && button.enabled;
  ImGui::EndDisabled();
  ImGui::PopID();
  if (strong) ImGui::PopFont();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(colours);
  // Comes after the pops so that the tooltip has the normal font and colours, and before any other
  // item because it asks about the last one. The "%s" keeps a percent sign in the status's mode
  // text from being read as a format.
  if (!button.hover.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", button.hover.c_str());
  ui::record_last(recorder, button.id, button.label, button.text ? *button.text : control_center_theme().text,
                  button.enabled);
  return clicked;
}

}  // namespace

SelfImproveView read_self_improve(const Json& status) {
  SelfImproveView view;
  const Json* self_improve = util::json_member(status, "self_improve");
  if (self_improve == nullptr || !self_improve->is_object()) return view;
  const Json* enabled = util::json_member(self_improve, "enabled");
  // Anything but the boolean false leaves it on: a missing key, the number 0 and the text "false"
  // all count as on.
  view.on = !(enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>());
  view.mode = status_text(util::json_member(self_improve, "mode"), "observing");
  // A negative, fractional or non-numeric count reads as 0.
  view.generation = status_count(util::json_member(self_improve, "generation")).value_or(0);
  view.kept_count = status_count(util::json_member(self_improve, "kept_count")).value_or(0);
  view.rolled_back_count = status_count(util::json_member(self_improve, "rolled_back_count")).value_or(0);
  return view;
}

std::string self_improve_label(const SelfImproveView& view) {
  // Off wins over the mode, so a canary evaluation is not shown while the feature is disabled.
  if (!view.on) return "Self-Improve OFF";
  if (view.mode == "canary_eval") return fmt::format("Self-Improve CANARY G#{}", view.generation);
  return fmt::format("Self-Improve ON G#{}", view.generation);
}

std::string self_improve_hover(const SelfImproveView& view) {
  return fmt::format("Recursive Self-Improve ({}) \u2014 kept: {}, rolled back: {}", view.mode, view.kept_count,
                     view.rolled_back_count);
}

// The order of the pushes is the layout: the drawer walks the list backwards, so a button added at
// the end appears at the left. Labels change with the state, and the row's width with them, so the
// width has to be measured again for each frame.
std::vector<TopBarButton> top_bar_buttons(bool pinned, bool hud_visible, const Json& status,
                                          bool controls_available) {
  using namespace palette;
  std::vector<TopBarButton> buttons;
  TopBarButton pin;
  pin.action = TopBarAction::Pin;
  pin.id = "pin_button";
  pin.label = pinned ? "Pinned" : "Pin Top";
  pin.fill = pinned ? kDarkTeal : kSlate;
  buttons.push_back(pin);

  TopBarButton hud;
  hud.action = TopBarAction::Hud;
  hud.id = "hud_button";
  hud.label = hud_visible ? "Overlay ON" : "Overlay";
  hud.fill = hud_visible ? kDarkTeal : kSlate;
  buttons.push_back(hud);

  TopBarButton incident;
  incident.action = TopBarAction::MarkIncident;
  incident.id = "mark_incident_button";
  incident.label = "Mark Incident";
  buttons.push_back(incident);

  const SelfImproveView self_improve = read_self_improve(status);
  TopBarButton improve;
  improve.action = TopBarAction::SelfImprove;
  improve.id = "self_improve_button";
  improve.label = self_improve_label(self_improve);
  improve.text = self_improve.on ? kBrightTeal : kGrey;
  improve.fill = self_improve.on ? kDarkTeal : kSlate;
  improve.stroke = self_improve.on ? kTeal : kSlateLine;
  improve.stroke_width = 1.0f;
  improve.hover = self_improve_hover(self_improve);
  buttons.push_back(improve);

  TopBarButton release;
  release.action = TopBarAction::ReleaseAll;
  release.id = "top_release_button";
  release.label = "Release All";
  release.text = kAmber;
  release.fill = kDarkAmber;
  release.stroke = kAmber;
  release.stroke_width = 1.0f;
  buttons.push_back(release);

  // Only the boolean true reads as on; top_bar_click makes the same test, so the label and the
  // command sent agree.
  const bool speed_control = status_true(util::json_member(util::json_member(status, "features"), "speed_control"));
  TopBarButton assist;
  assist.action = TopBarAction::SpeedAssist;
  assist.id = "speed_assist_button";
  assist.label = speed_control ? "Speed Assist ON" : "Speed Assist";
  assist.enabled = controls_available;
  buttons.push_back(assist);

  // Only a status that says plainly "not engaged" offers an engage; engaged or unknown offers
  // the disengage, which is never withheld.
  const bool offers_engage = overlay::engaged_state(status) == overlay::EngagedState::NotEngaged;
  TopBarButton engage;
  engage.action = TopBarAction::Engage;
  engage.id = "engage_button";
  engage.label = offers_engage ? "Engage" : "Disengage";
  engage.text = offers_engage ? kNearWhite : kNearBlack;
  engage.fill = offers_engage ? kDarkTeal : kTeal;
  engage.stroke = kTeal;
  engage.stroke_width = 1.2f;
  engage.strong = true;
  // Without the controls, a status of not engaged gives false || false and greys out "Engage"; an
  // engaged or unknown one gives false || true and keeps "Disengage" clickable.
  engage.enabled = controls_available || !offers_engage;
  buttons.push_back(engage);
  return buttons;
}

void top_bar_click(ControlCenterApp& app, const FrameData& frame, TopBarAction action) {
  const Json& status = *frame.status;
  switch (action) {
    case TopBarAction::Pin:
      app.pinned = !app.pinned;
      // The flag has flipped already, so the button's label follows it even when no callback is
      // set.
      if (app.set_always_on_top) app.set_always_on_top(app.pinned);
      break;
    case TopBarAction::Hud:
      app.hud_visible = !app.hud_visible;
      // Without a HUD only the flag changes; there is nothing to send to.
      if (!app.hud) break;
      // Fresh content first, so the HUD never shows an old view when it appears.
      if (app.hud_visible) {
        overlay::send_status_view(
            *app.hud, overlay::build_status_view(frame.telemetry, status, app.ui_prefs, frame.display_units,
                                                 app.show_route_corridor, app.projection_3d, app.held_inputs));
      }
      overlay::send_hud_visibility(*app.hud, app.hud_visible);
      break;
    case TopBarAction::MarkIncident:
      app.send_gui_command(status, gui::MarkProblem{}, kMarkIncidentNotice);
      break;
    case TopBarAction::SelfImprove: {
      // The new value is the opposite of what this frame's status reports, not of a local flag. A
      // second click before the status changes therefore sends the same value again and does not
      // undo the first.
      const bool on = read_self_improve(status).on;
      app.send_gui_command(status, gui::SetSelfImprove{!on}, on ? kSelfImproveOffNotice : kSelfImproveOnNotice);
      break;
    }
    case TopBarAction::ReleaseAll:
      release_all_controls(app, status);
      break;
    case TopBarAction::SpeedAssist:
      // Turning off clears the feature by name, while turning on has a command of its own.
      if (status_true(util::json_member(util::json_member(status, "features"), "speed_control"))) {
        app.send_gui_command(status, gui::SetFeature{"speed_control", false});
      } else {
        app.send_gui_command(status, gui::SpeedAssist{});
      }
      break;
    case TopBarAction::Engage:
      app.send_gui_command(status, gui::ToggleEngage{});
      break;
  }
}

namespace {

// Needs at least one button, because size() is unsigned and 0 - 1 would wrap to a huge number.
// Seven buttons have six gaps, which makes 24 pixels at the compact gap of 4. Call it with the
// row's style already pushed, as it reads the current padding and spacing.
float row_width(const std::vector<TopBarButton>& buttons) {
  float total = 0;
  for (const TopBarButton& button : buttons) total += top_bar_button_width(button);
  return total + ImGui::GetStyle().ItemSpacing.x * static_cast<float>(buttons.size() - 1);
}

// The compact row: narrower padding and gaps, for a window too narrow for the header beside the
// row at its usual size.
class RowStyle {
 public:
  explicit RowStyle(bool compact) : compact_(compact) {
    if (!compact_) return;
    const ImGuiStyle& style = ImGui::GetStyle();
    // Only the horizontal values shrink; keeping y leaves the button height, and so the vertical
    // centring, unchanged.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(5, style.FramePadding.y));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, style.ItemSpacing.y));
  }
  ~RowStyle() {
    // The count must equal the number of pushes in the constructor.
    if (compact_) ImGui::PopStyleVar(2);
  }
  // A copy would pop the same two style entries a second time.
  RowStyle(const RowStyle&) = delete;
  RowStyle& operator=(const RowStyle&) = delete;

 private:
  bool compact_;
};

}  // namespace

float top_bar_row_width(const ControlCenterApp& app, const FrameData& frame, bool compact) {
  // Needs a name: an unnamed temporary would be destroyed at once and pop the compact style before
  // the row is measured.
  const RowStyle style(compact);
  return row_width(top_bar_buttons(app.pinned, app.hud_visible, *frame.status, frame.controls_available));
}

void draw_top_bar_buttons(ControlCenterApp& app, const FrameData& frame, ui::Recorder& recorder, bool compact) {
  const std::vector<TopBarButton> buttons =
      top_bar_buttons(app.pinned, app.hud_visible, *frame.status, frame.controls_available);
  const float row_height = ImGui::GetWindowHeight();
  // Not moved right of the header: the header yields its room to the buttons, never the reverse.
  ImGui::SameLine();
  const RowStyle style(compact);
  // The content region's edge is relative to the window, hence the added window position. With the
  // window at 100, the edge at 986 and a row of 700, the row starts at 386. The compact style has
  // to be pushed before this, or the row would be measured too wide and end short of the edge.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x - row_width(buttons),
                                   ImGui::GetCursorScreenPos().y));
  // The first button is the rightmost: draw from the left end of the row.
  std::optional<TopBarAction> clicked;
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
    // The first button drawn keeps the position set above; a SameLine there would move it back
    // beside the previous item.
    if (it != buttons.rbegin()) ImGui::SameLine();
    if (draw_top_bar_button(recorder, *it, row_height)) clicked = it->action;
  }
  // Handled after the loop, so the whole row shows one state and a flipped switch changes its
  // label from the next frame on.
  if (clicked) top_bar_click(app, frame, *clicked);
}

}  // namespace drovara::app
