/*
 * Shapes and text are painted into the canvas by one route: clip the bounding box to the canvas,
 * decide per pixel centre how much of the pixel is covered, then hand the colour to
 * blend_remembered, which falls back on blend_pixel. Rounded rectangles, lines and circles scale
 * the colour's alpha by the coverage for soft edges, while triangles and glyphs are all or
 * nothing. Text is folded by hud_ascii both when wrapping and when drawing, so one counted
 * character is one drawn cell. The canvas keeps straight alpha throughout;
 * rgba_to_premultiplied_bgra converts a finished frame into a second buffer.
 */
#include "overlay/hud_canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "overlay/hud_font.hpp"
#include "util/utf8.hpp"

namespace drovara::overlay {
namespace {

// hud_color puts red in the low byte, so the stored value is 0xFFBFD42D.
constexpr HudColor kAccentColor = hud_color(0x2DD4BF);

std::uint32_t alpha_of(HudColor color) { return color >> 24; }

HudColor with_alpha(HudColor color, std::uint32_t alpha) { return (color & 0x00FFFFFFU) | (alpha << 24); }

// The colour's alpha scaled by a coverage in [0, 1], rounded half away from zero. A coverage that
// is not above 0 (NaN included) gives alpha 0, which blends nothing.
HudColor covered_color(HudColor color, float coverage) {
  if (!(coverage > 0.0F)) return with_alpha(color, 0);
  // Half coverage of an opaque colour gives 127.5, which rounds to alpha 128.
  const float scaled = std::round(std::min(coverage, 1.0F) * static_cast<float>(alpha_of(color)));
  return with_alpha(color, static_cast<std::uint32_t>(std::clamp(scaled, 0.0F, 255.0F)));
}

bool all_finite(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Pixel indices [first, last) of a span of floating-point bounds, clamped to [0, limit] before any
// conversion: a bound far off the canvas (or infinite) would make the conversion undefined.
struct PixelSpan {
  std::int32_t first = 0;
  std::int32_t last = 0;
};

// A NaN bound would pass through std::clamp and reach the conversion, so the callers reject
// non-finite input with all_finite first. The result may have first >= last, which the callers'
// loops treat as empty.
PixelSpan clamp_span(double low, double high, std::int32_t limit) {
  const double lo = std::clamp(low, 0.0, static_cast<double>(limit));
  const double hi = std::clamp(high, 0.0, static_cast<double>(limit));
  return {static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi)};
}

float clamp01(float v) { return std::clamp(v, 0.0F, 1.0F); }

// One edge function, evaluated from the endpoint that sorts first so that the reversed edge yields
// exactly the negated value: the triangle then fills the same pixels in either winding.
float edge_value(float px, float py, float ax, float ay, float bx, float by) {
  // For the point (2, 1), the edge (0, 0) to (4, 0) gives -4 and the reversed edge gives exactly
  // 4. Computing each direction from its own start could round differently for points close to the
  // edge.
  if (ax < bx || (ax == bx && ay <= by)) return (px - ax) * (by - ay) - (py - ay) * (bx - ax);
  return -((px - bx) * (ay - by) - (py - by) * (ax - bx));
}

// The blend of one colour over one pixel is a pure function of the two, so a primitive running
// over a uniform background reuses the last result instead of dividing again. Same bytes.
struct BlendMemo {
  // One entry: the pixel's four bytes before the blend, the colour, and the bytes after it. Soft
  // edges, where the colour's alpha changes from pixel to pixel, mostly miss; flat areas hit.
  std::uint32_t dst = 0;
  HudColor color = 0;
  std::uint32_t out = 0;
  bool valid = false;
};

void blend_remembered(HudCanvas& canvas, std::int32_t x, std::int32_t y, HudColor color, BlendMemo& memo) {
  // The bounds test has to come before the pointer is formed, so it cannot be left to blend_pixel
  // alone.
  if (alpha_of(color) == 0 || x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) return;
  std::uint8_t* px =
      canvas.pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(canvas.width) + x) * 4;
  std::uint32_t dst = 0;
  // The bytes are only compared and copied back as a block, never split into channels, so the
  // machine's byte order does not matter.
  std::memcpy(&dst, px, 4);
  if (memo.valid && memo.dst == dst && memo.color == color) {
    std::memcpy(px, &memo.out, 4);
    return;
  }
  blend_pixel(canvas, x, y, color);
  // dst was read before the blend and out is read after it; swapping these steps would store a
  // pair that does not belong together.
  memo = {dst, color, 0, true};
  std::memcpy(&memo.out, px, 4);
}

// Applied to folded text, where a no-break space has already become a plain space, so a line can
// break there too.
bool is_hud_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Code points of valid UTF-8 (ill-formed bytes arrive as U+FFFD after the lossy decoding).
template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  const std::string valid = util::decode_utf8_lossy(text);
  for (std::size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    std::size_t len = 1;
    char32_t cp = b0;
    // The lead byte gives the length and the top bits, and each following byte adds six more. For
    // E2 86 92: 0x2, then 0x86, then 0x2192, the right arrow. Sequences are not checked here
    // because the decoding above has already replaced ill-formed ones.
    if (b0 >= 0xF0) {
      len = 4;
      cp = b0 & 0x07U;
    } else if (b0 >= 0xE0) {
      len = 3;
      cp = b0 & 0x0FU;
    } else if (b0 >= 0xC0) {
      len = 2;
      cp = b0 & 0x1FU;
    }
    for (std::size_t k = 1; k < len && i + k < valid.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3FU);
    fn(cp);
    i += len;
  }
}

// Exactly one character comes out per code point, which keeps character counts equal to drawn
// cells. ASCII control characters pass unchanged; wrap_hud_text relies on that to find '\n'.
char hud_char(char32_t cp) {
  if (cp < 128) return static_cast<char>(cp);
  switch (cp) {
    case 0x00B2: return '2';
    case 0x00B7: return '*';
    case 0x00D7: return 'x';
    case 0x2013:
    case 0x2014: return '-';
    case 0x2190:
    case 0x2264: return '<';
    case 0x2192:
    case 0x2265: return '>';
    default: return ' ';
  }
}

}  // namespace

HudCanvas HudCanvas::make(std::int32_t width, std::int32_t height) {
  HudCanvas canvas;
  // The empty canvas has width and height 0, so every bounds test fails and drawing on it does
  // nothing.
  if (width <= 0 || height <= 0) return canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return canvas;
}

void blend_pixel(HudCanvas& canvas, std::int32_t x, std::int32_t y, HudColor color) {
  const std::uint32_t a = alpha_of(color);
  if (a == 0 || x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) return;
  std::uint8_t* px =
      canvas.pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(canvas.width) + x) * 4;
  const std::uint32_t src[3] = {color & 0xFFU, (color >> 8) & 0xFFU, (color >> 16) & 0xFFU};
  // An opaque colour would get m = 0 and o = 255 below and come out unchanged, so this path writes
  // the same bytes without dividing.
  if (a == 255) {
    px[0] = static_cast<std::uint8_t>(src[0]);
    px[1] = static_cast<std::uint8_t>(src[1]);
    px[2] = static_cast<std::uint8_t>(src[2]);
    px[3] = 255;
    return;
  }
  // m is the weight the old pixel keeps and o the resulting alpha. Alpha 128 over an opaque pixel
  // gives m = 127 and o = 255, so red 255 over red 0 becomes 128. Over a fully transparent pixel m
  // = 0 and o = 128, so the colour is stored as it is and its alpha becomes 128; dividing by o is
  // what keeps it from darkening.
  const std::uint32_t m = (px[3] * (255 - a) + 127) / 255;
  const std::uint32_t o = a + m;  // >= 1, since a >= 1
  for (int i = 0; i < 3; ++i) px[i] = static_cast<std::uint8_t>(std::min((src[i] * a + o / 2 + px[i] * m) / o, 255U));
  px[3] = static_cast<std::uint8_t>(std::min(o, 255U));
}

void fill_rounded_rect(HudCanvas& canvas, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, float radius,
                       HudColor fill, std::optional<HudColor> border) {
  if (w <= 0 || h <= 0 || std::isnan(radius)) return;
  // 64-bit sums: x + w may pass the 32-bit range.
  const std::int64_t x_end = static_cast<std::int64_t>(x) + w;
  const std::int64_t y_end = static_cast<std::int64_t>(y) + h;
  // A rectangle wholly off the canvas leaves first >= last, and the loops do not run. Both
  // narrowed ends fit 32 bits: the canvas size caps them above, and x or y plus a positive size
  // cannot fall below the 32-bit minimum.
  const std::int32_t col_first = std::max(x, 0);
  const auto col_last = static_cast<std::int32_t>(std::min<std::int64_t>(canvas.width, x_end));
  const std::int32_t row_first = std::max(y, 0);
  const auto row_last = static_cast<std::int32_t>(std::min<std::int64_t>(canvas.height, y_end));
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  // Half the shorter side is the limit, so opposite corners cannot overlap: a 40 x 10 box with
  // radius 20 gets 5. A negative radius gives square corners.
  const float r = std::max(std::min({radius, fw / 2.0F, fh / 2.0F}), 0.0F);
  BlendMemo memo;
  // At least 2 pixels inside every edge and outside the corner zones, d <= -2: plain fill at full
  // coverage, the same bytes the distance rule gives there.
  const float inset = std::max(r, 2.0F);
  for (std::int32_t row = row_first; row < row_last; ++row) {
    const float py = static_cast<float>(row) + 0.5F;
    const bool row_inside = py >= fy + inset && py <= fy + fh - inset;
    for (std::int32_t col = col_first; col < col_last; ++col) {
      const float px = static_cast<float>(col) + 0.5F;
      if (row_inside && px >= fx + inset && px <= fx + fw - inset) {
        blend_remembered(canvas, col, row, fill, memo);
        continue;
      }
      float dx = 0.0F;
      float dy = 0.0F;
      bool in_x = false;
      bool in_y = false;
      // dx and dy measure how far the pixel centre lies beyond the corner arc's centre; both are
      // set only inside one of the four corner squares.
      if (px < fx + r) {
        dx = (fx + r) - px;
        in_x = true;
      } else if (px > fx + fw - r) {
        dx = px - (fx + fw - r);
        in_x = true;
      }
      if (py < fy + r) {
        dy = (fy + r) - py;
        in_y = true;
      } else if (py > fy + fh - r) {
        dy = py - (fy + fh - r);
        in_y = true;
      }
      // Signed distance to the outline, negative inside. In a corner it is measured from the arc,
      // elsewhere from the nearest straight edge. With r = 4 at the origin, the pixel centre (0.5,
      // 0.5) has dx = dy = 3.5 and d of about 0.95, so it is skipped.
      float d = 0.0F;
      if (in_x && in_y && dx > 0.0F && dy > 0.0F)
        d = std::sqrt(dx * dx + dy * dy) - r;
      else
        d = std::max({fx - px, px - (fx + fw), fy - py, py - (fy + fh)});
      if (d > 0.5F) continue;
      HudColor color = fill;
      // The border fades into the fill instead of being solid: t is 1 at the outline and 0 at 1.25
      // pixels inside. The outermost pixels of a straight side have d = -0.5, so t = 0.6 and they
      // take 60% border and 40% fill. Alpha is mixed like the other channels.
      if (border && d >= -1.25F) {
        const float t = clamp01((d + 1.25F) / 1.25F);
        color = 0;
        for (int shift = 0; shift < 32; shift += 8) {
          const auto b = static_cast<float>((*border >> shift) & 0xFFU);
          const auto f = static_cast<float>((fill >> shift) & 0xFFU);
          const float mixed = std::clamp(std::round(t * b + (1.0F - t) * f), 0.0F, 255.0F);
          color |= static_cast<std::uint32_t>(mixed) << shift;
        }
      }
      // Coverage falls from 1 at d = -0.5 to 0 at d = 0.5. Straight sides lie on whole pixels, so
      // their pixel centres are at -0.5 or 0.5 and stay sharp; only the corners are softened.
      blend_remembered(canvas, col, row, covered_color(color, clamp01(0.5F - d)), memo);
    }
  }
}

void fill_triangle(HudCanvas& canvas, float x0, float y0, float x1, float y1, float x2, float y2, HudColor color) {
  if (!all_finite({x0, y0, x1, y1, x2, y2})) return;
  // Twice the signed area, the same expression as the first edge function taken at the third
  // vertex. Its sign therefore tells which side is inside, and s turns that side positive for all
  // three edges.
  const float area = (x2 - x0) * (y1 - y0) - (y2 - y0) * (x1 - x0);
  // Written as a negated >= so that a NaN, which huge finite coordinates can produce by overflow,
  // is turned away as well.
  if (!(std::fabs(area) >= 0.0001F)) return;
  const float s = area > 0.0F ? 1.0F : -1.0F;
  const PixelSpan cols = clamp_span(std::floor(std::min({x0, x1, x2})), std::ceil(std::max({x0, x1, x2})), canvas.width);
  const PixelSpan rows =
      clamp_span(std::floor(std::min({y0, y1, y2})), std::ceil(std::max({y0, y1, y2})), canvas.height);
  BlendMemo memo;
  for (std::int32_t row = rows.first; row < rows.last; ++row) {
    const float py = static_cast<float>(row) + 0.5F;
    for (std::int32_t col = cols.first; col < cols.last; ++col) {
      const float px = static_cast<float>(col) + 0.5F;
      if (s * edge_value(px, py, x0, y0, x1, y1) >= 0.0F && s * edge_value(px, py, x1, y1, x2, y2) >= 0.0F &&
          s * edge_value(px, py, x2, y2, x0, y0) >= 0.0F)
        blend_remembered(canvas, col, row, color, memo);
    }
  }
}

void draw_line(HudCanvas& canvas, float x0, float y0, float x1, float y1, float width, HudColor color) {
  if (!all_finite({x0, y0, x1, y1, width})) return;
  const float hw = std::max(width / 2.0F, 0.5F);
  // The soft edge reaches half a pixel past hw, so the box needs this margin or the line's rim
  // would be clipped.
  const float pad = std::ceil(hw) + 1.0F;
  const PixelSpan cols = clamp_span(static_cast<double>(std::floor(std::min(x0, x1))) - pad,
                                    static_cast<double>(std::ceil(std::max(x0, x1))) + pad, canvas.width);
  const PixelSpan rows = clamp_span(static_cast<double>(std::floor(std::min(y0, y1))) - pad,
                                    static_cast<double>(std::ceil(std::max(y0, y1))) + pad, canvas.height);
  const float dx = x1 - x0;
  const float dy = y1 - y0;
  const float len2 = dx * dx + dy * dy;
  BlendMemo memo;
  for (std::int32_t row = rows.first; row < rows.last; ++row) {
    const float py = static_cast<float>(row) + 0.5F;
    for (std::int32_t col = cols.first; col < cols.last; ++col) {
      const float px = static_cast<float>(col) + 0.5F;
      // t is the position of the closest point on the segment, and clamping it to the ends makes
      // the round caps. A segment of almost no length keeps t = 0, which avoids dividing by zero
      // and draws a dot around the first end.
      const float t = len2 > 0.000001F ? clamp01(((px - x0) * dx + (py - y0) * dy) / len2) : 0.0F;
      const float ex = px - (x0 + t * dx);
      const float ey = py - (y0 + t * dy);
      const float dist = std::sqrt(ex * ex + ey * ey);
      // With width 3, hw is 1.5: a pixel centre 1 away from the segment is fully covered, 1.5 away
      // half covered, and 2 away untouched.
      blend_remembered(canvas, col, row, covered_color(color, clamp01(hw + 0.5F - dist)), memo);
    }
  }
}

void fill_circle(HudCanvas& canvas, float cx, float cy, float radius) {
  if (!all_finite({cx, cy, radius})) return;
  // A negative radius shrinks or inverts the box, and the coverage below clamps to 0 once the
  // radius is -0.5 or less.
  const float q = std::ceil(radius);
  const PixelSpan cols = clamp_span(static_cast<double>(std::floor(cx)) - (q + 1.0),
                                    static_cast<double>(std::ceil(cx)) + q + 1.0, canvas.width);
  const PixelSpan rows = clamp_span(static_cast<double>(std::floor(cy)) - (q + 1.0),
                                    static_cast<double>(std::ceil(cy)) + q + 1.0, canvas.height);
  BlendMemo memo;
  for (std::int32_t row = rows.first; row < rows.last; ++row) {
    const float ey = static_cast<float>(row) + 0.5F - cy;
    for (std::int32_t col = cols.first; col < cols.last; ++col) {
      const float ex = static_cast<float>(col) + 0.5F - cx;
      const float dist = std::sqrt(ex * ex + ey * ey);
      blend_remembered(canvas, col, row, covered_color(kAccentColor, clamp01(radius + 0.5F - dist)), memo);
    }
  }
}

void draw_text(HudCanvas& canvas, std::int32_t x, std::int32_t y, std::int32_t scale, HudColor color,
               std::string_view text) {
  if (scale < 1 || alpha_of(color) == 0) return;
  const std::string ascii = hud_ascii(text);
  // 64-bit pen and block edges: a large scale or a far-off origin stays well defined.
  const std::int64_t s = scale;
  BlendMemo memo;
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    // Five glyph columns and one blank one make a cell: at scale 2 and x = 10, the character with
    // index 3 starts at 10 + 3 * 12 = 46. A newline takes up a cell like any other character, so
    // callers draw wrapped lines one by one.
    const std::int64_t pen = x + static_cast<std::int64_t>(i) * 6 * s;
    // Pens only move right, so nothing after this character can be visible. A character left of
    // the canvas is merely skipped, since later ones may still reach it.
    if (pen >= canvas.width) break;
    if (pen + 5 * s <= 0) continue;
    const auto code = static_cast<unsigned char>(ascii[i]);
    for (std::size_t row = 0; row < 7; ++row) {
      const std::uint8_t bits = hud_glyph_row(code, row);
      if (bits == 0) continue;
      // Each set font bit becomes a block of scale x scale pixels. Clipping its edges here keeps
      // the inner loops bounded by the canvas even at a huge scale.
      const std::int64_t top = std::max<std::int64_t>(y + static_cast<std::int64_t>(row) * s, 0);
      const std::int64_t bottom = std::min<std::int64_t>(y + static_cast<std::int64_t>(row + 1) * s, canvas.height);
      for (std::int64_t col = 0; col < 5; ++col) {
        if ((bits & (16U >> col)) == 0) continue;
        const std::int64_t left = std::max<std::int64_t>(pen + col * s, 0);
        const std::int64_t right = std::min<std::int64_t>(pen + (col + 1) * s, canvas.width);
        for (std::int64_t py = top; py < bottom; ++py)
          for (std::int64_t px = left; px < right; ++px)
            blend_remembered(canvas, static_cast<std::int32_t>(px), static_cast<std::int32_t>(py), color, memo);
      }
    }
  }
}

// The two buffers must not be the same memory: dst[0] is written before src[0] is read, so red
// would be lost.
void rgba_to_premultiplied_bgra(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) {
  const std::size_t count = std::min(source.size(), destination.size()) / 4;
  const std::uint8_t* src = source.data();
  std::uint8_t* dst = destination.data();
  for (std::size_t i = 0; i < count; ++i, src += 4, dst += 4) {
    const std::uint32_t a = src[3];
    if (a == 0) {
      dst[0] = dst[1] = dst[2] = dst[3] = 0;
    } else if (a == 255) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    } else {
      // Rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100. No colour byte can exceed the
      // alpha, as premultiplied pixels require. The two branches above give the same bytes this
      // formula would, without the divisions.
      dst[0] = static_cast<std::uint8_t>((src[2] * a + 127) / 255);
      dst[1] = static_cast<std::uint8_t>((src[1] * a + 127) / 255);
      dst[2] = static_cast<std::uint8_t>((src[0] * a + 127) / 255);
      dst[3] = static_cast<std::uint8_t>(a);
    }
  }
}

std::string hud_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&out](char32_t cp) { out.push_back(hud_char(cp)); });
  return out;
}

std::string take_chars(std::string_view text, std::size_t n) {
  // A character starts at every byte that is no UTF-8 continuation byte.
  std::size_t taken = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) continue;
    // Stops at the first byte of character n + 1, so the last kept character retains its
    // continuation bytes: of C3 A9 21 with n = 1, the first two bytes are taken. A text with fewer
    // characters is returned whole.
    if (taken == n) break;
    ++taken;
  }
  return std::string(text.substr(0, end));
}

std::vector<std::string> wrap_hud_text(std::string_view text, std::uint32_t width) {
  return wrap_hud_text(text, width, static_cast<std::size_t>(-1));
}

std::vector<std::string> wrap_hud_text(std::string_view text, std::uint32_t width, std::size_t max_lines) {
  // With at least one line allowed, a cut can only happen once a line is stored, so lines.back()
  // below always exists.
  max_lines = std::max<std::size_t>(max_lines, 1);
  const std::string ascii = hud_ascii(text);
  // A width of 100 allows 16 characters. Below 6 the limit is 0, every word shrinks to nothing and
  // the result is a single empty line.
  const std::size_t limit = width / 6;
  std::vector<std::string> lines;
  std::string current;
  bool cut = false;
  // True once a line beyond the cap is due: the text no longer fits.
  const auto emit = [&]() {
    if (lines.size() == max_lines) {
      cut = true;
      return;
    }
    lines.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // tested against it.
    current.clear();
  };
  std::size_t pos = 0;
  // pos may equal the size, so that the piece after a final newline, or an empty text, still gets
  // its pass; the next pos is then past the end.
  while (pos <= ascii.size() && !cut) {
    std::size_t line_end = ascii.find('\n', pos);
    if (line_end == std::string::npos) line_end = ascii.size();
    std::string_view line(ascii.data() + pos, line_end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (std::size_t i = 0; i < line.size() && !cut;) {
      if (is_hud_space(line[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < line.size() && !is_hud_space(line[j])) ++j;
      const std::string_view word = line.substr(i, j - i);
      i = j;
      // The added 1 is the joining space: with a limit of 10, "hello" and "world" need 11 and go
      // on separate lines.
      if (!current.empty() && current.size() + 1 + word.size() <= limit) {
        current.push_back(' ');
        current.append(word);
        continue;
      }
      if (!current.empty()) emit();
      if (cut) break;
      // A word longer than a line keeps only its first limit characters; the rest is not carried
      // to the next line.
      current.assign(word.substr(0, std::min(word.size(), limit)));
    }
    // A source line's end also ends the output line. Blank source lines leave current empty and so
    // produce no line.
    if (!cut && !current.empty()) emit();
    pos = line_end + 1;
  }
  if (cut) {
    std::string& last = lines.back();
    // With a limit of 10, "hello wor" is shortened to "hello w" and ends as "hello w...". Below a
    // limit of 3 only the dots remain, and the last resize cuts those to fit.
    if (last.size() + 3 > limit) last.resize(limit >= 3 ? limit - 3 : 0);
    last.append("...");
    if (last.size() > limit) last.resize(limit);
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

}  // namespace drovara::overlay
