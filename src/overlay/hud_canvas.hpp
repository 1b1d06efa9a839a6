#pragma once
// The HUD's software rasteriser: an RGBA canvas, one blend rule and the drawing primitives every
// HUD frame is made of, plus the conversion into the premultiplied BGRA pixels a layered window
// takes. Pure computation on caller-owned memory; nothing here fails or keeps state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovara::overlay {

// Red in bits 0-7, green 8-15, blue 16-23, alpha 24-31.
using HudColor = std::uint32_t;

// #RRGGBB/alpha as a colour value.
constexpr HudColor hud_color(std::uint32_t rrggbb, std::uint32_t alpha = 255) {
  return ((alpha & 0xFFU) << 24) | ((rrggbb & 0xFFU) << 16) | (rrggbb & 0xFF00U) | ((rrggbb >> 16) & 0xFFU);
}

// Rows top to bottom, 4 bytes per pixel (red, green, blue, straight alpha), no padding.
struct HudCanvas {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;

  // Zero-filled, so fully transparent; a non-positive size gives an empty canvas.
  static HudCanvas make(std::int32_t width, std::int32_t height);
};

// Composites one colour over one pixel (source-over on straight alpha, integer rounding). Alpha 0
// and pixels off the canvas change nothing.
void blend_pixel(HudCanvas& canvas, std::int32_t x, std::int32_t y, HudColor color);

// Nothing for w or h <= 0 or a NaN radius. The border is a 1.25-pixel band inside the edge.
void fill_rounded_rect(HudCanvas& canvas, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, float radius,
                       HudColor fill, std::optional<HudColor> border = std::nullopt);
// Either winding; a pixel centre on an edge is inside; nothing for a degenerate triangle.
void fill_triangle(HudCanvas& canvas, float x0, float y0, float x1, float y1, float x2, float y2, HudColor color);
// A capsule: thick segment with round ends, half-width at least 0.5.
void draw_line(HudCanvas& canvas, float x0, float y0, float x1, float y1, float width, HudColor color);
// Always in the accent colour #2DD4BF.
void fill_circle(HudCanvas& canvas, float cx, float cy, float radius);
// 5 x 7 glyphs at `scale`, advancing 6 x scale pixels per character; nothing for scale < 1.
void draw_text(HudCanvas& canvas, std::int32_t x, std::int32_t y, std::int32_t scale, HudColor color,
               std::string_view text);

// Whole pixels only: min(source, destination) / 4 of them; trailing bytes are left alone.
void rgba_to_premultiplied_bgra(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination);

// The HUD's character set: ASCII kept, a few symbols folded to ASCII, everything else a space.
std::string hud_ascii(std::string_view text);
// The first n characters (whole UTF-8 characters, not bytes).
std::string take_chars(std::string_view text, std::size_t n);
// Greedy word wrap into floor(width / 6) characters a line; never empty.
std::vector<std::string> wrap_hud_text(std::string_view text, std::uint32_t width);
// The same, keeping at most `max_lines` lines: a text cut there ends its last kept line with "..."
// within the line limit, so a runaway message cannot grow the frame without bound.
std::vector<std::string> wrap_hud_text(std::string_view text, std::uint32_t width, std::size_t max_lines);

}  // namespace drovara::overlay
