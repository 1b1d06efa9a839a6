#pragma once
// The control center's look: one dark theme, set once at start-up. The record is plain data so
// the view models and tests read the same colours the window draws with.

#include <cstdint>

struct ImGuiStyle;

namespace drovara::app {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct WidgetLook {
  Rgb fill;
  float border_width;
  Rgb border;
  float stroke_width;  // foreground
};

struct Theme {
  bool dark_mode = true;
  float small_size = 11.5f;
  float body_size = 13.5f;
  float button_size = 13.5f;
  float mono_size = 12.5f;
  float heading_size = 18.0f;
  float item_spacing_x = 8, item_spacing_y = 6;
  float button_padding_x = 12, button_padding_y = 6;
  float min_interact_w = 44, min_interact_h = 26;
  float window_margin = 14;
  float slider_width = 180;
  Rgb text{241, 245, 249};
  Rgb panel_fill{15, 23, 42};
  Rgb window_fill{30, 41, 59};
  float window_border_width = 1.0f;
  Rgb window_border{51, 65, 85};
  float window_rounding = 8;
  Rgb text_field_fill{15, 23, 42};
  Rgb selection_fill{17, 58, 62};
  float selection_stroke_width = 1.5f;
  Rgb selection_stroke{45, 212, 191};
  float widget_rounding = 6;
  WidgetLook noninteractive{{30, 41, 59}, 1.0f, {51, 65, 85}, 1.0f};
  WidgetLook inactive{{39, 53, 77}, 1.0f, {51, 65, 85}, 1.0f};
  WidgetLook hovered{{49, 66, 94}, 1.2f, {20, 184, 166}, 1.5f};
  WidgetLook active{{17, 58, 62}, 1.5f, {45, 212, 191}, 1.5f};
  WidgetLook open{{39, 53, 77}, 1.0f, {51, 65, 85}, 1.0f};
  // The window's panels and accents.
  Rgb top_bar_fill{30, 41, 59};
  Rgb sidebar_fill{19, 29, 47};
  Rgb screen_fill{15, 23, 42};
  Rgb teal{45, 212, 191};
  Rgb grey{148, 163, 184};
  Rgb red{239, 68, 68};
  Rgb amber{245, 158, 11};
};

// The control center's theme.
const Theme& control_center_theme();

// The accents of the top bar, the header and the cards (all opaque).
namespace palette {
inline constexpr Rgb kBrightTeal{45, 212, 191};
inline constexpr Rgb kTeal{20, 184, 166};
inline constexpr Rgb kDarkTeal{17, 58, 62};
inline constexpr Rgb kSlate{39, 53, 77};
inline constexpr Rgb kSlateLine{51, 65, 85};
inline constexpr Rgb kGrey{148, 163, 184};
inline constexpr Rgb kAmber{245, 158, 11};
inline constexpr Rgb kDarkAmber{61, 42, 16};
inline constexpr Rgb kNearBlack{15, 23, 42};
inline constexpr Rgb kNearWhite{241, 245, 249};
inline constexpr Rgb kCardFill{30, 41, 59};
}  // namespace palette

// The fonts the window loads, in this order; without the DejaVu files only the toolkit's own
// font exists and every slot falls back to it.
enum class FontSlot : int { Body = 0, Small = 1, Heading = 2, Mono = 3, Headline = 4, Strong = 5, Title = 6 };
// Bold sizes: the header's speed, the screens' titles.
inline constexpr float kHeadlineSize = 22.0f;
inline constexpr float kScreenTitleSize = 20.0f;

// The clear colour behind every panel: 8/255 grey at alpha 180/255.
inline constexpr float kClearColour[4] = {8.0f / 255, 8.0f / 255, 8.0f / 255, 180.0f / 255};

// Starts from the toolkit's dark style and applies the theme; returns the record applied.
const Theme& apply_theme(ImGuiStyle& style);
// What "dark mode" means for a style: its window background is darker than its text (by
// relative luminance), so light text stands on a dark ground.
bool style_is_dark(const ImGuiStyle& style);

}  // namespace drovara::app
