#pragma once
// The HUD's built-in 5 x 7 bitmap font: 91 glyphs for the codes 32 to 122, kept as 7 tables of 91
// row bytes (one table per glyph row, top to bottom). In a row byte 16 is the leftmost of the five
// columns and 1 the rightmost. Characters without a glyph of their own show the question mark.

#include <array>
#include <cstddef>
#include <cstdint>

namespace drovara::overlay {

inline constexpr int kHudFontFirst = 32;
inline constexpr int kHudFontLast = 122;
inline constexpr std::size_t kHudGlyphCount = 91;

using HudFontRows = std::array<std::array<std::uint8_t, kHudGlyphCount>, 7>;

const HudFontRows& hud_font_rows();

// Row `row` (0..6) of the glyph for `code`; the question mark for any code outside 32..122.
std::uint8_t hud_glyph_row(std::uint32_t code, std::size_t row);

}  // namespace drovara::overlay
