#pragma once
// One HUD frame from one status view: the whole HUD drawn from scratch, the rectangles the user
// can click and the rectangle the HUD is dragged by. Pure; nothing is kept between frames.

#include <cstdint>
#include <string>
#include <vector>

#include "overlay/hud_messages.hpp"
#include "overlay/status_view.hpp"

namespace drovara::overlay {

// Wrapped texts keep at most this many lines, so a runaway text cannot grow the frame unbounded.
inline constexpr std::size_t kHudMessageLinesMax = 6;
inline constexpr std::size_t kHudInterventionsLinesMax = 4;

struct HudButton {
  HudButtonAction action;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  bool contains(std::int32_t px, std::int32_t py) const;
  friend bool operator==(const HudButton&, const HudButton&) = default;
};

struct HudRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend bool operator==(const HudRect&, const HudRect&) = default;
};

struct HudFrame {
  std::vector<std::uint8_t> pixels;  // RGBA, straight alpha, rows top to bottom
  std::vector<HudButton> buttons;    // view, route, lock, close, then the chips
  HudRect drag_rect;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Any column count is accepted and clamped to 1..6.
HudFrame render_hud(const StatusView& view, std::int32_t columns);

// The first button, in list order, whose rectangle holds the point; null when none does.
const HudButton* hit_button(const HudFrame& frame, std::int32_t x, std::int32_t y);

}  // namespace drovara::overlay
