#pragma once
// A thin layer over the toolkit's widgets that also records each widget drawn this frame (id,
// text, rectangle, colour, enabled), so a test under a virtual display finds and clicks it and
// checks what it shows (DROVARA_UI_TRACE).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_center/theme.hpp"

struct ImDrawData;
struct ImDrawListSplitter;

namespace drovara::app::ui {

struct Item {
  std::string id;
  std::string text;
  float x = 0, y = 0, w = 0, h = 0;  // window pixels, origin top left
  Rgb colour;
  bool enabled = true;
  friend bool operator==(const Item&, const Item&) = default;
};

class Recorder {
 public:
  void clear() { items_.clear(); }
  void add(Item item) { items_.push_back(std::move(item)); }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

// {"items":[{"id":..,"text":..,"rect":[x,y,w,h],"colour":[r,g,b],"enabled":..}, ...]}
std::string items_json(const std::vector<Item>& items, long frame);

// Records the toolkit's last item under `id` (its rectangle in window pixels).
void record_last(Recorder& recorder, std::string_view id, std::string_view text, Rgb colour, bool enabled);

// Continues the current row at screen x `x` (never left of where the row has got to).
void same_line_at(float x);

// Pushes the font of `slot` when the window loaded it; true when pushed (pop it then).
bool push_font(FontSlot slot);

// A card: its content is laid out in a group on the front layer of a splitter; the fill and
// the stroke go behind it once its size is known. Cards nest.
struct CardStyle {
  Rgb fill;
  float stroke_width = 1.0f;
  Rgb stroke;
  float rounding = 8;
  float margin = 14;
  friend bool operator==(const CardStyle&, const CardStyle&) = default;
};
class Card {
 public:
  // `width` 0: the available width.
  explicit Card(const CardStyle& style, float width = 0);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

 private:
  CardStyle style_;
  float width_;
  std::unique_ptr<ImDrawListSplitter> splitter_;
};

// The width left on the current row, inside the innermost open card's margin.
float content_width();

// The widgets (toolkit calls; GUI thread only). `id` is unique within the frame.
void text(Recorder& recorder, std::string_view id, std::string_view text, Rgb colour);
// True when clicked; a disabled button is drawn dimmed and never clicked.
bool button(Recorder& recorder, std::string_view id, std::string_view label, bool enabled);

// A button with its own colours: `fill` and `stroke` none draw neither. At least min_w × min_h.
struct ButtonLook {
  Rgb text;
  std::optional<Rgb> fill;
  std::optional<Rgb> stroke;  // 1 point
  float min_w = 0;
  float min_h = 0;
};
bool styled_button(Recorder& recorder, std::string_view id, std::string_view label, const ButtonLook& look);

// A card: content drawn between begin_card and end_card gets a rounded fill and 1-point border
// behind it, with `margin` inside on every side and the card `width` wide.
void begin_card(float margin);
void end_card(float width, float margin, Rgb fill, Rgb border, float rounding);

// Everything the GPU would be asked to draw (vertices, indices, clip rectangles, textures); two
// frames with equal signatures draw equal pictures, so the second need not be drawn.
void draw_signature(const ImDrawData& data, std::vector<unsigned char>& out);

}  // namespace drovara::app::ui
