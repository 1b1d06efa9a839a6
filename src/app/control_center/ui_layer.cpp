/*
 * Wraps Dear ImGui widgets so that each one drawn also leaves an Item in the caller's Recorder,
 * which items_json turns into text. A widget function draws first and then calls record_last,
 * which reads the rectangle of the item ImGui handled last, so nothing may be drawn between the
 * two. Cards lay out their content on a front draw channel and paint the background on the back
 * one when they close, because the height is unknown until then. Open Card objects share a stack
 * of right edges that content_width reads, so they must close in the reverse order of opening.
 */
#include "app/control_center/ui_layer.hpp"

#include <imgui.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "util/json.hpp"

namespace drovara::app::ui {

namespace {

ImVec4 ui_colour(Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

// The right content edge (screen x) of each open card, innermost last; GUI thread only.
std::vector<float>& open_card_edges() {
  static std::vector<float> edges;
  return edges;
}

}  // namespace

float content_width() {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (open_card_edges().empty()) return avail;
  // Distance from the cursor to the innermost card's edge. With 500 available, an edge at 386 and
  // the cursor at 114, the result is 272.
  const float inside = open_card_edges().back() - ImGui::GetCursorScreenPos().x;
  return inside < avail ? inside : avail;
}

void record_last(Recorder& recorder, std::string_view id, std::string_view text, Rgb colour, bool enabled) {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec2 origin = ImGui::GetMainViewport()->Pos;
  // ImGui gives item rectangles in screen coordinates; subtracting the main viewport's position
  // makes them relative to the window. An item at screen x 70 in a viewport at 50 is recorded at
  // 20, while its width needs no shift.
  recorder.add(Item{std::string(id), std::string(text), min.x - origin.x, min.y - origin.y, max.x - min.x,
                    max.y - min.y, colour, enabled});
}

void same_line_at(float x) {
  ImGui::SameLine();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // SameLine has already added the item spacing, so with the row at 260, asking for 200 stays at
  // 260 and asking for 300 leaves a gap.
  ImGui::SetCursorScreenPos(ImVec2(x > at.x ? x : at.x, at.y));
}

bool push_font(FontSlot slot) {
  ImFontAtlas* fonts = ImGui::GetIO().Fonts;
  const int index = static_cast<int>(slot);
  // The slot's number is the index into the atlas, so fonts must be loaded in the order of
  // FontSlot. A slot past the end leaves the font stack untouched.
  if (fonts == nullptr || index >= fonts->Fonts.Size) return false;
  ImGui::PushFont(fonts->Fonts[index]);
  return true;
}

Card::Card(const CardStyle& style, float width)
    : style_(style), width_(width > 0 ? width : ImGui::GetContentRegionAvail().x), splitter_(std::make_unique<ImDrawListSplitter>()) {
  // Each card owns a splitter because the channel split built into a draw list cannot be nested.
  // Channel 1 takes the content; channel 0 waits for the background.
  ImDrawListSplitter* splitter = splitter_.get();
  ImDrawList* list = ImGui::GetWindowDrawList();
  splitter->Split(list, 2);
  splitter->SetCurrentChannel(list, 1);
  ImGui::BeginGroup();
  // Measured before Indent, while the cursor is still at the card's left edge: left 100, width 300
  // and margin 14 give 386.
  open_card_edges().push_back(ImGui::GetCursorScreenPos().x + width_ - style_.margin);
  ImGui::Dummy(ImVec2(0, style_.margin));
  ImGui::Indent(style_.margin);
}

Card::~Card() {
  ImDrawListSplitter* splitter = splitter_.get();
  open_card_edges().pop_back();
  ImGui::Unindent(style_.margin);
  // Comes after Unindent, so this spacer starts at the left edge and stretches the group to the
  // full card width as well as adding the bottom margin.
  ImGui::Dummy(ImVec2(width_, style_.margin));
  ImGui::EndGroup();
  ImDrawList* list = ImGui::GetWindowDrawList();
  splitter->SetCurrentChannel(list, 0);
  // After EndGroup the last item is the whole group, so its rectangle gives the top left corner
  // and the final height. The right side comes from width_, so overflowing content does not widen
  // the background.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max(min.x + width_, ImGui::GetItemRectMax().y);
  list->AddRectFilled(min, max, ImGui::GetColorU32(ui_colour(style_.fill)), style_.rounding);
  list->AddRect(min, max, ImGui::GetColorU32(ui_colour(style_.stroke)), style_.rounding, 0, style_.stroke_width);
  // Merging puts channel 0 before channel 1, which is what places the fill behind the content. An
  // inner card merges into the front channel of the card around it.
  splitter->Merge(list);
}

std::string items_json(const std::vector<Item>& items, long frame) {
  // Starts as an array, so a frame without items gives [] and not null.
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
  // The precision bounds the read, since a string_view need not end in a zero byte, and a percent
  // sign in the text is printed rather than taken as a format.
  ImGui::TextColored(ui_colour(colour), "%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopID();
  record_last(recorder, id, text, colour, true);
}

bool button(Recorder& recorder, std::string_view id, std::string_view label, bool enabled) {
  const Theme& theme = control_center_theme();
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::BeginDisabled(!enabled);
  const std::string shown(label);
  const float width = ImGui::CalcTextSize(shown.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  const ImVec2 size(width < theme.min_interact_w ? theme.min_interact_w : width, theme.min_interact_h);
  // Button is called before enabled is tested, so a disabled button is still drawn.
  const bool clicked = ImGui::Button(shown.c_str(), size) && enabled;
  ImGui::EndDisabled();
  ImGui::PopID();
  record_last(recorder, id, label, theme.text, enabled);
  return clicked;
}

bool styled_button(Recorder& recorder, std::string_view id, std::string_view label, const ButtonLook& look) {
  ImGui::PushID(id.data(), id.data() + id.size());
  const std::string shown(label);
  const float width = ImGui::CalcTextSize(shown.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  const ImVec2 size(width < look.min_w ? look.min_w : width, look.min_h);
  ImGui::PushStyleColor(ImGuiCol_Text, ui_colour(look.text));
  // Both branches push exactly one colour, so the three popped below match for every look.
  if (look.fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, ui_colour(*look.fill));
  } else {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  }
  ImGui::PushStyleColor(ImGuiCol_Border, look.stroke ? ui_colour(*look.stroke) : ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, look.stroke ? 1.0f : 0.0f);
  // Left-aligned and vertically centred; this shows when min_w makes the button wider than its
  // label.
  ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.0f, 0.5f));
  const bool clicked = ImGui::Button(shown.c_str(), size);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  ImGui::PopID();
  record_last(recorder, id, label, look.text, true);
  return clicked;
}

void begin_card(float margin) {
  // Uses the draw list's own split, so these pairs cannot nest in each other. end_card must run in
  // the same window and with the same margin, or the merge and the unindent do not match.
  ImGui::GetWindowDrawList()->ChannelsSplit(2);
  ImGui::GetWindowDrawList()->ChannelsSetCurrent(1);
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0, margin));
  ImGui::Indent(margin);
}

void end_card(float width, float margin, Rgb fill, Rgb border, float rounding) {
  ImGui::Unindent(margin);
  ImGui::Dummy(ImVec2(width, margin));
  ImGui::EndGroup();
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->ChannelsSetCurrent(0);
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max(min.x + width, ImGui::GetItemRectMax().y);
  list->AddRectFilled(min, max, ImGui::GetColorU32(ui_colour(fill)), rounding);
  list->AddRect(min, max, ImGui::GetColorU32(ui_colour(border)), rounding, 0, 1.0f);
  list->ChannelsMerge();
}

void draw_signature(const ImDrawData& data, std::vector<unsigned char>& out) {
  out.clear();
  auto append = [&out](const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    out.insert(out.end(), p, p + size);
  };
  // Included because the same vertices give a different picture at another window size or scale.
  append(&data.DisplaySize, sizeof(data.DisplaySize));
  append(&data.FramebufferScale, sizeof(data.FramebufferScale));
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    append(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    append(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      // Fields are appended one by one, so padding bytes in the struct cannot make equal frames
      // differ.
      append(&cmd.ClipRect, sizeof(cmd.ClipRect));
      append(&cmd.TextureId, sizeof(cmd.TextureId));
      append(&cmd.VtxOffset, sizeof(cmd.VtxOffset));
      append(&cmd.IdxOffset, sizeof(cmd.IdxOffset));
      append(&cmd.ElemCount, sizeof(cmd.ElemCount));
    }
  }
}

}  // namespace drovara::app::ui
