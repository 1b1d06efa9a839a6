/*
 * Wraps ImGui widgets so that they take string views and std::string, and records the interactive
 * ones under their id after drawing. FlowRow and button_width help callers place items: the width
 * of the next item goes to FlowRow::next, which decides whether it stays on the line.
 */
#include "app/control_center/screen_widgets.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "app/control_center/ui_layer.hpp"

namespace drovara::app::ui {

namespace {

// Typed speeds, hotkeys and filters are short; longer input is cut at this many bytes.
constexpr std::size_t kTextFieldCapacity = 128;

}  // namespace

bool choice_button(Recorder& recorder, std::string_view id, std::string_view label, bool selected) {
  const std::string shown(label);
  ImGui::PushID(id.data(), id.data() + id.size());
  // Sized to its text, since a Selectable with no size given would stretch across the available
  // width.
  const ImVec2 size = ImGui::CalcTextSize(shown.c_str());
  const bool clicked = ImGui::Selectable(shown.c_str(), selected, 0, size);
  ImGui::PopID();
  record_last(recorder, id, label, selected ? palette::kBrightTeal : control_center_theme().text, true);
  return clicked;
}

bool text_field(Recorder& recorder, std::string_view id, std::string& text, float width, std::string_view hint) {
  ImGui::PushID(id.data(), id.data() + id.size());
  if (width > 0) ImGui::SetNextItemWidth(width);
  const std::string shown_hint(hint);
  std::array<char, kTextFieldCapacity> buffer{};
  // At most 127 bytes are copied into the zeroed buffer, so a terminating null remains. A longer
  // text stays whole until the user edits it, when the buffer's content replaces it.
  std::memcpy(buffer.data(), text.data(), std::min(text.size(), buffer.size() - 1));
  const bool changed = ImGui::InputTextWithHint("##field", shown_hint.c_str(), buffer.data(), buffer.size());
  if (changed) text = buffer.data();
  ImGui::PopID();
  record_last(recorder, id, text, control_center_theme().text, true);
  return changed;
}

bool check_box(Recorder& recorder, std::string_view id, std::string_view label, bool& on) {
  // ImGui hides what follows "##" but still uses it for the id, so a box without a label keeps
  // one.
  const std::string shown(label.empty() ? std::string("##box") : std::string(label));
  ImGui::PushID(id.data(), id.data() + id.size());
  const bool changed = ImGui::Checkbox(shown.c_str(), &on);
  ImGui::PopID();
  record_last(recorder, id, on ? "on" : "off", control_center_theme().text, true);
  return changed;
}

SliderState slider(Recorder& recorder, std::string_view id, std::string_view label, double& value, double min,
                   double max, int decimals) {
  ImGui::PushID(id.data(), id.data() + id.size());
  // Two decimals give "%.2f"; the clamp keeps odd counts such as -1 from producing a broken
  // format.
  const std::string format = "%." + std::to_string(std::clamp(decimals, 0, 6)) + "f";
  const std::string shown(label);
  ImGui::SetNextItemWidth(control_center_theme().slider_width);
  SliderState state;
  state.changed = ImGui::SliderScalar(shown.c_str(), ImGuiDataType_Double, &value, &min, &max, format.c_str());
  // Refers to the last item drawn, so it has to follow the slider directly.
  state.deactivated = ImGui::IsItemDeactivated();
  ImGui::PopID();
  record_last(recorder, id, label, control_center_theme().text, true);
  return state;
}

FlowRow::FlowRow() : right_edge_(ImGui::GetCursorScreenPos().x + content_width()) {}

void FlowRow::next(float width, float spacing) {
  if (first_) {
    first_ = false;
    return;
  }
  const float space = spacing < 0 ? ImGui::GetStyle().ItemSpacing.x : spacing;
  // Both sides are screen coordinates. With the edge at 400, the last item ending at 310 and a
  // space of 8, a width of 80 reaches 398 and stays, while 90 reaches 408 and starts a new line.
  if (ImGui::GetItemRectMax().x + space + width <= right_edge_) ImGui::SameLine(0, space);
}

float button_width(std::string_view label, float min_width) {
  const std::string shown(label);
  // Padding counts on both sides: a text 60 wide with padding 4 makes 68, or 80 if that is the
  // minimum.
  const float width = ImGui::CalcTextSize(shown.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  return std::max(width, min_width);
}

void strong_text(Recorder& recorder, std::string_view id, std::string_view line, Rgb colour) {
  const bool strong = push_font(FontSlot::Strong);
  text(recorder, id, line, colour);
  if (strong) ImGui::PopFont();
}

void gap(float height) { ImGui::Dummy(ImVec2(0, height)); }

}  // namespace drovara::app::ui
