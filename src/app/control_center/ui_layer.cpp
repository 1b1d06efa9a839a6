#include "app/control_center/ui_layer.hpp"

#include <imgui.h>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace drovara::app::ui {

namespace {

ImVec4 ui_colour(Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

void record_last_item(Recorder& recorder, std::string_view id, std::string_view text, Rgb colour, bool enabled) {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec2 origin = ImGui::GetMainViewport()->Pos;
  recorder.add(Item{std::string(id), std::string(text), min.x - origin.x, min.y - origin.y, max.x - min.x,
                    max.y - min.y, colour, enabled});
}

}  // namespace

std::string items_json(const std::vector<Item>& items, long frame) {
  util::Json list = util::Json::array();
  for (const Item& item : items) {
    list.push_back(util::Json{{"id", item.id},
                              {"text", item.text},
                              {"rect", util::Json::array({item.x, item.y, item.w, item.h})},
                              {"colour", util::Json::array({item.colour.r, item.colour.g, item.colour.b})},
                              {"enabled", item.enabled}});
  }
  return util::dump_compact(util::Json{{"frame", frame}, {"items", std::move(list)}});
}

void text(Recorder& recorder, std::string_view id, std::string_view text, Rgb colour) {
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::TextColored(ui_colour(colour), "%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopID();
  record_last_item(recorder, id, text, colour, true);
}

bool button(Recorder& recorder, std::string_view id, std::string_view label, bool enabled) {
  const Theme& theme = control_center_theme();
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::BeginDisabled(!enabled);
  const std::string shown(label);
  const float width = ImGui::CalcTextSize(shown.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  const ImVec2 size(width < theme.min_interact_w ? theme.min_interact_w : width, theme.min_interact_h);
  const bool clicked = ImGui::Button(shown.c_str(), size) && enabled;
  ImGui::EndDisabled();
  ImGui::PopID();
  record_last_item(recorder, id, label, theme.text, enabled);
  return clicked;
}

}  // namespace drovara::app::ui
