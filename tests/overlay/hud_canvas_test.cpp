/*
 * Checks the software canvas of the overlay byte by byte: colour packing, blending, shapes,
 * conversion to premultiplied BGRA, and the bitmap font with its text mapping and wrapping. Most
 * shape cases draw on a small fresh canvas and then read single pixels, count the lit ones, or
 * compare two canvases that must come out identical. Pixel centres lie at half coordinates, which
 * is what the worked distances rest on. The text cases build on each other: characters are mapped
 * to ASCII, looked up as glyph rows and drawn in cells six pixels wide per scale step, and
 * wrapping uses the same cell width.
 */
#include "overlay/hud_canvas.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "overlay/hud_font.hpp"

namespace drovara::overlay {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Pixels are stored row by row, four bytes each in the order red, green, blue, alpha. The cast
// makes the index arithmetic run in size_t. There is no bounds check, so x and y must lie on the
// canvas.
Rgba pixel_at(const HudCanvas& c, int x, int y) {
  const auto* p = &c.pixels[(static_cast<std::size_t>(y) * c.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

int lit_pixels(const HudCanvas& c) {
  int n = 0;
  // Index 3 is the alpha byte of the first pixel, so a pixel counts as lit by its alpha alone,
  // whatever its colour; opaque black counts too.
  for (std::size_t i = 3; i < c.pixels.size(); i += 4) n += c.pixels[i] != 0 ? 1 : 0;
  return n;
}

TEST(HudCanvas, ColourValueIsRedInTheLowByte) {
  // The input is 0xRRGGBB, while the packed value reads alpha, blue, green, red from the top byte
  // down. Alpha 204 is 0xCC; left out, it is 255.
  EXPECT_EQ(hud_color(0x2DD4BF, 204), 0xCCBFD42DU);
  EXPECT_EQ(hud_color(0x2DD4BF), 0xFFBFD42DU);
}

TEST(HudCanvas, BlendOverTransparentStoresTheSourceExactly) {
  HudCanvas c = HudCanvas::make(2, 1);
  // With nothing underneath, the colour bytes must not be scaled by alpha: the canvas holds
  // straight alpha, and premultiplying is left to rgba_to_premultiplied_bgra.
  blend_pixel(c, 0, 0, hud_color(0xF59E0B, 128));
  EXPECT_EQ(pixel_at(c, 0, 0), (Rgba{0xF5, 0x9E, 0x0B, 0x80}));
  EXPECT_EQ(pixel_at(c, 1, 0), (Rgba{0, 0, 0, 0}));
}

TEST(HudCanvas, BlendOverOpaqueStaysOpaqueWithRoundedChannels) {
  HudCanvas c = HudCanvas::make(1, 1);
  blend_pixel(c, 0, 0, hud_color(0x000000));
  blend_pixel(c, 0, 0, hud_color(0xF59E0B, 128));
  // m = (255 * 127 + 127) / 255 = 127, o = 255: (245 * 128 + 127) / 255 = 123 and so on.
  EXPECT_EQ(pixel_at(c, 0, 0), (Rgba{123, 79, 6, 255}));
}

TEST(HudCanvas, AlphaZeroAndPixelsOffTheCanvasChangeNothing) {
  HudCanvas c = HudCanvas::make(3, 2);
  blend_pixel(c, 1, 1, 0x00FFFFFFU);
  // On a 3 by 2 canvas, x = 3 and y = 2 are the first positions past the edge. The extreme pair
  // would give a wild index if the bounds were tested after the multiplication.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{-1, 0}, {0, -1}, {3, 0}, {0, 2}, {INT32_MIN, INT32_MAX}})
    blend_pixel(c, x, y, hud_color(0xFFFFFF));
  EXPECT_EQ(lit_pixels(c), 0);
}

TEST(HudCanvas, RectangleWithoutAreaDrawsNothing) {
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 5}, {5, 0}, {-3, 5}, {5, -1}}) {
    HudCanvas c = HudCanvas::make(8, 8);
    fill_rounded_rect(c, 1, 1, w, h, 2.0F, hud_color(0xFFFFFF), hud_color(0x334155));
    EXPECT_EQ(lit_pixels(c), 0) << w << "x" << h;
  }
}

TEST(HudCanvas, RadiusAboveHalfIsAPillAndNegativeIsSquare) {
  HudCanvas pill = HudCanvas::make(24, 12);
  HudCanvas half = HudCanvas::make(24, 12);
  // The radius is capped at half the shorter side, 12 / 2 = 6. The corner pixel's centre (0.5,
  // 0.5) is about 7.8 from the arc centre (6, 6), hence outside.
  fill_rounded_rect(pill, 0, 0, 24, 12, 50.0F, hud_color(0xFFFFFF));
  fill_rounded_rect(half, 0, 0, 24, 12, 6.0F, hud_color(0xFFFFFF));
  EXPECT_EQ(pill.pixels, half.pixels);
  EXPECT_LT(pixel_at(pill, 0, 0)[3], 255);  // rounded: the corner pixel is (mostly) outside

  HudCanvas negative = HudCanvas::make(24, 12);
  HudCanvas square = HudCanvas::make(24, 12);
  fill_rounded_rect(negative, 0, 0, 24, 12, -4.0F, hud_color(0xFFFFFF));
  fill_rounded_rect(square, 0, 0, 24, 12, 0.0F, hud_color(0xFFFFFF));
  EXPECT_EQ(negative.pixels, square.pixels);
  EXPECT_EQ(pixel_at(square, 0, 0), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(lit_pixels(square), 24 * 12);
}

TEST(HudCanvas, BorderBandAcrossOneEdge) {
  HudCanvas c = HudCanvas::make(12, 12);
  // The rectangle covers pixels 1 to 10, so columns 0 and 11 stay empty and columns 1 and 10 carry
  // the border. With a black fill and a white border, each channel shows the border's share
  // directly.
  fill_rounded_rect(c, 1, 1, 10, 10, 0.0F, hud_color(0x000000), hud_color(0xFFFFFF));
  // The edge pixel's centre is 0.5 inside (d = -0.5): t = 0.6, 0.6 x 255 = 153. The next is fill.
  const std::vector<Rgba> row = {pixel_at(c, 0, 5), pixel_at(c, 1, 5), pixel_at(c, 2, 5), pixel_at(c, 10, 5),
                                 pixel_at(c, 11, 5)};
  EXPECT_EQ(row, (std::vector<Rgba>{{0, 0, 0, 0}, {153, 153, 153, 255}, {0, 0, 0, 255}, {153, 153, 153, 255},
                                    {0, 0, 0, 0}}));
}

TEST(HudCanvas, CoverageIsRoundedHalfAwayFromZero) {
  HudCanvas c = HudCanvas::make(10, 10);
  // A 1-pixel line along y = 5: the centres of rows 4 and 5 are 0.5 away, coverage 0.5.
  draw_line(c, 0.0F, 5.0F, 10.0F, 5.0F, 1.0F, hud_color(0xFFFFFF, 253));
  // The odd alpha is chosen to hit a tie: 253 x 0.5 = 126.5. Truncating or rounding to even would
  // both give 126.
  EXPECT_EQ(pixel_at(c, 5, 5), (Rgba{255, 255, 255, 127}));  // 126.5 rounds up
  EXPECT_EQ(pixel_at(c, 5, 4), (Rgba{255, 255, 255, 127}));
  EXPECT_EQ(pixel_at(c, 5, 6)[3], 0);
}

TEST(HudCanvas, TriangleFillsTheSamePixelsInEitherWinding) {
  HudCanvas a = HudCanvas::make(20, 20);
  HudCanvas b = HudCanvas::make(20, 20);
  fill_triangle(a, 1.3F, 2.7F, 17.9F, 4.1F, 6.2F, 18.6F, hud_color(0xF59E0B, 235));
  fill_triangle(b, 1.3F, 2.7F, 6.2F, 18.6F, 17.9F, 4.1F, hud_color(0xF59E0B, 235));
  // Guards the comparison below, which two empty canvases would also pass.
  EXPECT_GT(lit_pixels(a), 50);
  EXPECT_EQ(a.pixels, b.pixels);
}

TEST(HudCanvas, TrianglePixelCentreOnAnEdgeIsInside) {
  HudCanvas c = HudCanvas::make(6, 6);
  fill_triangle(c, 0.0F, 0.0F, 4.0F, 0.0F, 0.0F, 4.0F, hud_color(0xFFFFFF));
  EXPECT_EQ(pixel_at(c, 1, 2)[3], 255);  // centre (1.5, 2.5) on x + y = 4
  EXPECT_EQ(pixel_at(c, 2, 2)[3], 0);
  // A centre is inside when (x + 0.5) + (y + 0.5) <= 4, so x + y <= 3, which leaves 4 pixels in
  // row 0, then 3, 2 and 1.
  EXPECT_EQ(lit_pixels(c), 10);  // 4 + 3 + 2 + 1
}

TEST(HudCanvas, CollinearTriangleDrawsNothing) {
  HudCanvas c = HudCanvas::make(10, 10);
  // Since a centre on an edge counts as inside, a triangle without area has to be refused
  // separately: centres such as (1.5, 1.5) lie exactly on this diagonal. The second call has two
  // equal corners instead.
  fill_triangle(c, 1.0F, 1.0F, 5.0F, 5.0F, 9.0F, 9.0F, hud_color(0xFFFFFF));
  fill_triangle(c, 1.0F, 1.0F, 1.0F, 1.0F, 8.0F, 2.0F, hud_color(0xFFFFFF));
  EXPECT_EQ(lit_pixels(c), 0);
}

TEST(HudCanvas, ZeroLengthLineIsADiscOfHalfItsWidth) {
  // Widths below 1, negative ones included, are raised to 1, which gives the radius 0.5 in the
  // last two pairs. The line uses the disc's fixed colour so that the canvases can match byte for
  // byte.
  for (const auto& [width, radius] : std::vector<std::pair<float, float>>{{6.0F, 3.0F}, {0.2F, 0.5F}, {-4.0F, 0.5F}}) {
    HudCanvas line = HudCanvas::make(12, 12);
    HudCanvas disc = HudCanvas::make(12, 12);
    draw_line(line, 5.5F, 6.0F, 5.5F, 6.0F, width, hud_color(0x2DD4BF));
    fill_circle(disc, 5.5F, 6.0F, radius);
    EXPECT_GT(lit_pixels(line), 0) << width;
    EXPECT_EQ(line.pixels, disc.pixels) << width;
  }
}

TEST(HudCanvas, DiscIsAlwaysTheAccentColour) {
  HudCanvas c = HudCanvas::make(12, 12);
  fill_circle(c, 6.0F, 6.0F, 3.0F);
  EXPECT_EQ(pixel_at(c, 5, 5), (Rgba{0x2D, 0xD4, 0xBF, 0xFF}));
  // The distance is sqrt(2.5 x 2.5 + 0.5 x 0.5) = 2.55 and coverage is 3 + 0.5 - 2.55 = 0.95.
  // Coverage goes into alpha and leaves the colour bytes as they are.
  const Rgba rim = pixel_at(c, 8, 5);  // centre 2.55 from the middle: coverage 0.95
  EXPECT_EQ((Rgba{rim[0], rim[1], rim[2], 0}), (Rgba{0x2D, 0xD4, 0xBF, 0}));
  EXPECT_GT(rim[3], 0);
  EXPECT_LT(rim[3], 255);
}

// Coordinates no pixel can come from. Converting any of them to an integer would be undefined,
// so each primitive refuses them before any conversion (and runs clean under UBSan).
TEST(HudCanvas, NonFiniteCoordinatesDrawNothing) {
  for (const float bad : {kNaNf, kInff, -kInff}) {
    HudCanvas c = HudCanvas::make(16, 16);
    fill_triangle(c, bad, 2.0F, 12.0F, 3.0F, 5.0F, 12.0F, hud_color(0xFFFFFF));
    fill_triangle(c, 2.0F, 2.0F, 12.0F, 3.0F, 5.0F, bad, hud_color(0xFFFFFF));
    draw_line(c, bad, 4.0F, 12.0F, 8.0F, 3.0F, hud_color(0xFFFFFF));
    draw_line(c, 2.0F, 4.0F, 12.0F, bad, 3.0F, hud_color(0xFFFFFF));
    draw_line(c, 2.0F, 2.0F, 12.0F, 12.0F, bad, hud_color(0xFFFFFF));
    fill_circle(c, bad, 8.0F, 3.0F);
    fill_circle(c, 8.0F, bad, 2.0F);
    fill_circle(c, 8.0F, 8.0F, bad);
    EXPECT_EQ(lit_pixels(c), 0) << bad;
  }
  HudCanvas c = HudCanvas::make(16, 16);
  // Position and size are integers here, so the radius is the one value that can be NaN. It
  // cancels the whole shape, whereas an infinite radius is capped like any large one.
  fill_rounded_rect(c, 0, 0, 16, 16, kNaNf, hud_color(0xFFFFFF));
  EXPECT_EQ(lit_pixels(c), 0);
}

// Far-off finite coordinates: the pixel bounds are clamped to the canvas before conversion.
TEST(HudCanvas, HugeCoordinatesAreClippedBeforeConversion) {
  for (const float far : {1e30F, -1e30F, 3e38F}) {
    HudCanvas c = HudCanvas::make(16, 16);
    fill_triangle(c, far, far, far * 0.5F, far, far, far * 0.5F, hud_color(0xFFFFFF));
    draw_line(c, far, 4.0F, far, 8.0F, 3.0F, hud_color(0xFFFFFF));
    // The width is as large as the distance, but half of it lies on each side: at 1e30 the line
    // reaches 5e29 back and still misses the canvas. For the negative value the width falls back
    // to the minimum.
    draw_line(c, 4.0F, far, 8.0F, far, far, hud_color(0xFFFFFF));
    fill_circle(c, far, far, 3.0F);
    fill_circle(c, 8.0F, far, 2.0F);
    EXPECT_EQ(lit_pixels(c), 0) << far;
    // Reaching from far away into the canvas is drawn, and stays defined.
    fill_triangle(c, far, 2.0F, 12.0F, 3.0F, 5.0F, 12.0F, hud_color(0xFFFFFF));
    draw_line(c, 2.0F, 4.0F, far, 8.0F, 3.0F, hud_color(0xFFFFFF));
    fill_circle(c, 8.0F, 8.0F, far);
  }
  HudCanvas c = HudCanvas::make(16, 16);
  // x + w does not fit in 32 bits here, so the far edge cannot be formed in plain int without
  // overflow.
  fill_rounded_rect(c, INT32_MAX - 2, INT32_MAX - 2, INT32_MAX, INT32_MAX, 3.0F, hud_color(0xFFFFFF));
  fill_rounded_rect(c, INT32_MIN, INT32_MIN, 5, 5, 3.0F, hud_color(0xFFFFFF));
  // Text has the same hazard in its cell advance, 6 x scale per character, and in the pixel size
  // of a glyph. The call with scale 0 must draw nothing.
  draw_text(c, INT32_MAX - 3, 0, INT32_MAX, hud_color(0xFFFFFF), "AAAA");
  draw_text(c, INT32_MIN, INT32_MIN, 3, hud_color(0xFFFFFF), "AAAA");
  draw_text(c, 0, 0, 0, hud_color(0xFFFFFF), "AAAA");
  EXPECT_EQ(lit_pixels(c), 0);
  // The right and bottom edges are INT32_MIN + INT32_MAX = -1, just short of the canvas.
  fill_rounded_rect(c, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 3.0F, hud_color(0xFFFFFF));
  EXPECT_EQ(lit_pixels(c), 0);  // ends before 0 in both directions
}

TEST(HudCanvas, InfiniteRadiusIsAPill) {
  HudCanvas inf = HudCanvas::make(24, 12);
  HudCanvas half = HudCanvas::make(24, 12);
  fill_rounded_rect(inf, 0, 0, 24, 12, kInff, hud_color(0xFFFFFF));
  fill_rounded_rect(half, 0, 0, 24, 12, 6.0F, hud_color(0xFFFFFF));
  EXPECT_EQ(inf.pixels, half.pixels);
}

TEST(HudCanvas, PremultipliedBgra) {
  const std::vector<std::uint8_t> src = {10, 20, 30, 0, 200, 100, 50, 255, 200, 100, 50, 128};
  // One byte longer than the three source pixels, to show that the tail is not written. Red and
  // blue swap places and colours are scaled by alpha: 200 x 128 / 255 gives 100. With alpha 0 the
  // colour 10, 20, 30 becomes all zeros.
  std::vector<std::uint8_t> dst(13, 0xAA);
  rgba_to_premultiplied_bgra(src, dst);
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{0, 0, 0, 0, 50, 100, 200, 255, 25, 50, 100, 128, 0xAA}));
  // Only whole pixels of the shorter side: the second pixel of a 7-byte destination is untouched.
  std::vector<std::uint8_t> shorter(7, 0xAA);
  rgba_to_premultiplied_bgra(src, shorter);
  EXPECT_EQ(shorter, (std::vector<std::uint8_t>{0, 0, 0, 0, 0xAA, 0xAA, 0xAA}));
}

// ---- the font and text ----

struct FixedGlyph {
  char c;
  // One byte per row from the top, with five columns in the low bits: 16 is the leftmost column
  // and 1 the rightmost, so 0x1F is a full bar.
  std::array<std::uint8_t, 7> rows;
};

// The question mark must stay last, because the test of missing glyphs fetches it with back().
const std::vector<FixedGlyph>& fixed_glyphs() {
  static const std::vector<FixedGlyph> glyphs = {
      {' ', {0, 0, 0, 0, 0, 0, 0}},
      {'!', {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04}},
      {'*', {0x00, 0x00, 0x04, 0x0E, 0x04, 0x00, 0x00}},
      {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
      {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04}},
      {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
      {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
      {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}},
      {'?', {0x0E, 0x11, 0x02, 0x04, 0x04, 0x00, 0x04}},
  };
  return glyphs;
}

// Every pixel of a cell drawn at (x, y): lit exactly where the glyph's bits are.
void expect_glyph_at(const HudCanvas& c, int x, int y, int scale, const std::array<std::uint8_t, 7>& rows,
                     const std::string& what) {
  for (int py = 0; py < 7 * scale; ++py)
    for (int px = 0; px < 6 * scale; ++px) {
      // Division maps a drawn pixel back to its font bit: at scale 2, px = 7 is column 3, tested
      // with 16 >> 3 = 2. The sixth column is the gap between characters and must stay dark.
      const bool lit = px < 5 * scale && (rows[py / scale] & (16U >> (px / scale))) != 0;
      // A failed ASSERT leaves this helper at the first wrong pixel, while the calling test
      // carries on with its next glyph.
      ASSERT_EQ(pixel_at(c, x + px, y + py)[3], lit ? 255 : 0) << what << " at " << px << "," << py;
    }
}

TEST(HudFont, FixedGlyphsDrawPixelForPixelAtScaleOneAndTwo) {
  for (const FixedGlyph& g : fixed_glyphs()) {
    // The font table is indexed by row first and then by character code minus 32, so the space is
    // column 0.
    for (std::size_t row = 0; row < 7; ++row)
      EXPECT_EQ(hud_font_rows()[row][static_cast<std::size_t>(g.c - 32)], g.rows[row]) << g.c;
    for (const int scale : {1, 2}) {
      // Exactly large enough for the origin at (2, 1) and two cells; at scale 2 that is 26 by 15.
      // The second character proves the advance of 6 x scale.
      HudCanvas c = HudCanvas::make(2 + 12 * scale, 1 + 7 * scale);
      draw_text(c, 2, 1, scale, hud_color(0xF1F5F9), std::string(2, g.c));
      expect_glyph_at(c, 2, 1, scale, g.rows, std::string(1, g.c) + " scale " + std::to_string(scale));
      expect_glyph_at(c, 2 + 6 * scale, 1, scale, g.rows, std::string(1, g.c) + " second");
    }
  }
}

TEST(HudFont, CharactersWithoutAGlyphShowTheQuestionMark) {
  const auto& question = fixed_glyphs().back().rows;
  // These are the printable characters without a drawing of their own, then codes below 32 and
  // above 122. The low ones matter because subtracting 32 from an unsigned code would wrap around.
  for (const int code : {34, 35, 36, 38, 39, 59, 64, 91, 92, 93, 94, 96, 0, 10, 31, 123, 126, 127, 200}) {
    for (std::size_t row = 0; row < 7; ++row)
      EXPECT_EQ(hud_glyph_row(static_cast<std::uint32_t>(code), row), question[row]) << code;
  }
}

TEST(HudFont, EveryOtherGlyphIsItsOwnAndLowerCaseDiffersFromCapitals) {
  const auto glyph = [](int code) {
    std::array<std::uint8_t, 7> rows{};
    for (std::size_t r = 0; r < 7; ++r) rows[r] = hud_glyph_row(static_cast<std::uint32_t>(code), r);
    return rows;
  };
  // The same printable characters as in the test above; they share the question mark's shape and
  // would fail the uniqueness check. The loop starts at 33 because the space is blank by design.
  const std::string shared = "\"#$&';@[\\]^`";
  std::vector<std::array<std::uint8_t, 7>> seen;
  for (int code = 33; code <= 122; ++code) {
    if (shared.find(static_cast<char>(code)) != std::string::npos) continue;
    const auto rows = glyph(code);
    EXPECT_NE(rows, (std::array<std::uint8_t, 7>{})) << static_cast<char>(code) << " is blank";
    for (const auto& other : seen) EXPECT_NE(rows, other) << static_cast<char>(code) << " repeats a glyph";
    seen.push_back(rows);
    // A bit above the low five would lie outside the glyph's five columns.
    for (std::size_t r = 0; r < 7; ++r) EXPECT_EQ(rows[r] & ~0x1FU, 0) << static_cast<char>(code);
  }
  for (int c = 'a'; c <= 'z'; ++c) EXPECT_NE(glyph(c), glyph(c - 32)) << static_cast<char>(c);
}

TEST(HudText, MiddleDotAccentAndQuoteDraw) {
  const auto drawn = [](std::string_view text) {
    HudCanvas c = HudCanvas::make(20, 9);
    draw_text(c, 1, 1, 1, hud_color(0xFFFFFF), text);
    return c.pixels;
  };
  EXPECT_EQ(drawn("\xC2\xB7"), drawn("*"));     // middle dot: the small plus
  // The literal is split because a hex escape takes in every hex digit that follows, so the A
  // would become part of it. The accent is two bytes but takes up one cell, which keeps the A in
  // the second.
  EXPECT_EQ(drawn("\xC3\xA9" "A"), drawn(" A"));  // e acute: an empty cell
  EXPECT_EQ(drawn("\""), drawn("?"));
  EXPECT_EQ(drawn("\n"), drawn("?"));
}

TEST(HudText, AsciiMapping) {
  // Each character without a counterpart becomes one space, whether it has two bytes or four, and
  // so does each invalid byte. Tabs and newlines pass through, so wrapping can still break on
  // them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Truck \xC2\xB7 road", "Truck * road"},
      {"m\xC2\xB2", "m2"},
      {"3\xC3\x97" "4", "3x4"},
      {"a\xE2\x80\x93" "b\xE2\x80\x94" "c", "a-b-c"},
      {"\xE2\x86\x90\xE2\x89\xA4\xE2\x86\x92\xE2\x89\xA5", "<<>>"},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x9A", "caf   "},
      {"bad\xFF\xFEz", "bad  z"},
      {"tab\tnl\n", "tab\tnl\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hud_ascii(in), out) << in;
}

TEST(HudText, TakeCharsCountsCharactersNotBytes) {
  // The three characters take 1 + 2 + 3 = 6 bytes; counting bytes would cut the last one apart.
  EXPECT_EQ(take_chars("a\xC3\xA9\xE2\x82\xAC" "b", 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(take_chars("abc", 0), "");
  EXPECT_EQ(take_chars("abc", 10), "abc");
}

TEST(HudText, Wrap) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(wrap_hud_text("", 296), (Lines{""}));
  EXPECT_EQ(wrap_hud_text("  \t ", 296), (Lines{""}));
  EXPECT_EQ(wrap_hud_text("one\n\ntwo", 296), (Lines{"one", "two"}));
  EXPECT_EQ(wrap_hud_text("one\r\ntwo", 296), (Lines{"one", "two"}));
  // A line holds 296 / 6 = 49 characters, rounded down. A longer word is cut there and its rest is
  // dropped, not carried to the next line.
  EXPECT_EQ(wrap_hud_text(std::string(60, 'w'), 296), (Lines{std::string(49, 'w')}));
  EXPECT_EQ(wrap_hud_text("aa bb cc dd", 30), (Lines{"aa bb", "cc dd"}));  // 5 characters a line
  // Runs of spaces count as one break, and "aa bbb" would need 6 characters where 5 fit.
  EXPECT_EQ(wrap_hud_text("aa   bbb c", 30), (Lines{"aa", "bbb c"}));
  EXPECT_EQ(wrap_hud_text("Truck \xC2\xB7 x", 296), (Lines{"Truck * x"}));
}

TEST(HudText, WrapCapEndsTheLastKeptLineWithDots) {
  using Lines = std::vector<std::string>;
  // 5 characters a line: "aa bb" "cc dd" and more.
  EXPECT_EQ(wrap_hud_text("aa bb cc dd ee", 30, 2), (Lines{"aa bb", "cc..."}));
  EXPECT_EQ(wrap_hud_text("aa bb c\nee", 30, 3), (Lines{"aa bb", "c", "ee"}));
  // The dots count towards the limit: "c..." fits as it is, while "cc dd" above had to shrink to 5
  // - 3 = 2 characters first.
  EXPECT_EQ(wrap_hud_text("aa bb c\nee", 30, 2), (Lines{"aa bb", "c..."}));
  EXPECT_EQ(wrap_hud_text("aa\nbb\ncc", 30, 2), (Lines{"aa", "bb..."}));
  // Within the cap nothing changes.
  EXPECT_EQ(wrap_hud_text("aa bb cc dd", 30, 2), (Lines{"aa bb", "cc dd"}));
  // Trailing newlines hold no text, so they do not count as something cut off and add no dots.
  EXPECT_EQ(wrap_hud_text("aa bb cc dd\n\n", 30, 2), (Lines{"aa bb", "cc dd"}));
  // A huge text stays at the cap, each line within the limit.
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge += "word ";
  const Lines lines = wrap_hud_text(huge, 296, 6);
  // ASSERT rather than EXPECT, since back() below needs a line to exist.
  ASSERT_EQ(lines.size(), 6U);
  for (const auto& l : lines) EXPECT_LE(l.size(), 49U);
  EXPECT_EQ(lines.back().substr(lines.back().size() - 3), "...");
}

}  // namespace
}  // namespace drovara::overlay
