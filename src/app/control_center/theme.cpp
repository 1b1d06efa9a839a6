/*
 * Copies the one constant theme record into an ImGui style and tells whether a given style is
 * dark. Applying it resets the style first, then sets sizes, then colours, so whatever is not
 * named here keeps ImGui's dark defaults. Only the style passed in is changed.
 */
#include "app/control_center/theme.hpp"

#include <imgui.h>

namespace drovara::app {

namespace {

ImVec4 theme_colour(Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

// The weights add up to 1, so black gives 0 and white gives 1. They are applied to the channel
// values as stored, without a gamma step.
float luminance(const ImVec4& c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; }

}  // namespace

const Theme& control_center_theme() {
  // Built on the first call and never changed, so callers may keep the reference.
  static const Theme theme;
  return theme;
}

bool style_is_dark(const ImGuiStyle& style) {
  // With this theme the background {30, 41, 59} gives about 0.16 and the text {241, 245, 249}
  // about 0.96, so the style counts as dark.
  return luminance(style.Colors[ImGuiCol_WindowBg]) < luminance(style.Colors[ImGuiCol_Text]);
}

const Theme& apply_theme(ImGuiStyle& style) {
  const Theme& t = control_center_theme();
  // Drops earlier changes, so applying the theme twice gives the same style as once. It must stay
  // ahead of the assignments below, which it would otherwise wipe out.
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  style.ItemSpacing = ImVec2(t.item_spacing_x, t.item_spacing_y);
  style.FramePadding = ImVec2(t.button_padding_x, t.button_padding_y);
  style.WindowPadding = ImVec2(t.window_margin, t.window_margin);
  style.WindowRounding = t.window_rounding;
  style.WindowBorderSize = t.window_border_width;
  style.ChildRounding = t.window_rounding;
  style.ChildBorderSize = t.window_border_width;
  style.PopupRounding = t.window_rounding;
  style.FrameRounding = t.widget_rounding;
  style.GrabRounding = t.widget_rounding;
  style.ScrollbarRounding = t.widget_rounding;
  style.TabRounding = t.widget_rounding;
  // ImGui keeps one frame border width for all widget states, so the inactive look's 1.0 stands
  // for hovered and active frames too.
  style.FrameBorderSize = t.inactive.border_width;

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = theme_colour(t.text);
  c[ImGuiCol_TextDisabled] = theme_colour(t.grey);
  c[ImGuiCol_WindowBg] = theme_colour(t.window_fill);
  c[ImGuiCol_ChildBg] = theme_colour(t.panel_fill);
  c[ImGuiCol_PopupBg] = theme_colour(t.window_fill);
  c[ImGuiCol_MenuBarBg] = theme_colour(t.panel_fill);
  c[ImGuiCol_Border] = theme_colour(t.window_border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = theme_colour(t.text_field_fill);
  c[ImGuiCol_FrameBgHovered] = theme_colour(t.hovered.fill);
  c[ImGuiCol_FrameBgActive] = theme_colour(t.active.fill);
  c[ImGuiCol_ScrollbarBg] = theme_colour(t.text_field_fill);
  c[ImGuiCol_ScrollbarGrab] = theme_colour(t.inactive.fill);
  c[ImGuiCol_ScrollbarGrabHovered] = theme_colour(t.hovered.fill);
  c[ImGuiCol_ScrollbarGrabActive] = theme_colour(t.active.fill);
  c[ImGuiCol_Button] = theme_colour(t.inactive.fill);
  c[ImGuiCol_ButtonHovered] = theme_colour(t.hovered.fill);
  c[ImGuiCol_ButtonActive] = theme_colour(t.active.fill);
  c[ImGuiCol_Header] = theme_colour(t.open.fill);
  c[ImGuiCol_HeaderHovered] = theme_colour(t.hovered.fill);
  c[ImGuiCol_HeaderActive] = theme_colour(t.active.fill);
  c[ImGuiCol_CheckMark] = theme_colour(t.selection_stroke);
  c[ImGuiCol_SliderGrab] = theme_colour(t.selection_stroke);
  c[ImGuiCol_SliderGrabActive] = theme_colour(t.selection_stroke);
  c[ImGuiCol_Separator] = theme_colour(t.window_border);
  c[ImGuiCol_TextSelectedBg] = theme_colour(t.selection_fill);
  c[ImGuiCol_NavHighlight] = theme_colour(t.selection_stroke);
  c[ImGuiCol_TitleBg] = theme_colour(t.panel_fill);
  c[ImGuiCol_TitleBgActive] = theme_colour(t.window_fill);
  return t;
}

}  // namespace drovara::app
