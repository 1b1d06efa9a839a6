/*
 * Draws a complete HUD panel into a fresh canvas and records a clickable rectangle for each header
 * button and chip along with the pixels. render_hud first wraps the long texts and settles the
 * panel's size, because the canvas is made at its final size, then draws from the background and
 * header down to the chips. The same coordinates go to the drawing calls and to frame.buttons, so
 * what hit_button finds matches the picture. The height sum and the y positions are written
 * separately: a changed vertical distance must be changed in both.
 */
#include "overlay/hud_renderer.hpp"

#include <algorithm>
#include <array>

#include "overlay/hud_canvas.hpp"
#include "overlay/route_preview.hpp"

namespace drovara::overlay {
namespace {

constexpr HudColor kPanelFill = hud_color(0x0F172A, 238);
constexpr HudColor kPanelBorder = hud_color(0x334155);
constexpr HudColor kHeaderBar = hud_color(0x1E293B, 245);
constexpr HudColor kTitleText = hud_color(0xF1F5F9);
constexpr HudColor kInactiveFill = hud_color(0x27354D, 240);
constexpr HudColor kInactiveText = hud_color(0xF1F5F9, 230);
constexpr HudColor kActiveFill = hud_color(0x113A3E);
constexpr HudColor kActiveBorder = hud_color(0x14B8A6);
constexpr HudColor kAccentText = hud_color(0x2DD4BF);
constexpr HudColor kMutedText = hud_color(0x94A3B8);
constexpr HudColor kNeutralBadgeFill = hud_color(0x27354D);
constexpr HudColor kWaitingFill = hud_color(0x3D2A10);
constexpr HudColor kWaitingText = hud_color(0xF59E0B);
constexpr HudColor kInterventionsText = hud_color(0x38BDF8, 235);

// Fill, border and text of a badge or chip in one state.
struct BoxStyle {
  HudColor fill;
  HudColor border;
  HudColor text;
};
constexpr BoxStyle kEngagedBadge{kActiveFill, kActiveBorder, kAccentText};
constexpr BoxStyle kNeutralBadge{kNeutralBadgeFill, kPanelBorder, kTitleText};
constexpr BoxStyle kWaitingBadge{kWaitingFill, kWaitingText, kWaitingText};
constexpr BoxStyle kChipOn{hud_color(0x14B8A6), hud_color(0x2DD4BF), hud_color(0x0F172A)};
constexpr BoxStyle kChipEnabled{hud_color(0x1E293B, 248), kPanelBorder, kTitleText};
constexpr BoxStyle kChipDisabled{hud_color(0x1E293B, 153), hud_color(0x334155, 128), hud_color(0x94A3B8, 176)};

constexpr std::int32_t kLineStep = 14;
// The chip row step of 40 in render_hud is this height plus the 6-pixel gap, so the two change
// together.
constexpr std::int32_t kChipHeight = 34;

// Counts bytes, which are characters only in ASCII text; callers pass the result of hud_ascii.
std::int32_t char_count(const std::string& ascii) { return static_cast<std::int32_t>(ascii.size()); }

// Left edge of an n-character label centred in a box of width w at x.
std::int32_t centred_label_x(std::int32_t x, std::int32_t w, std::int32_t n) {
  // A label counts as 6n - 1 pixels wide, without the gap after its last character. "Lock" in a
  // 37-pixel button starts at (37 - 24 + 1) / 2 = 7 and leaves 7 pixels on the right too.
  return n == 0 ? x + w / 2 : x + (w - 6 * n + 1) / 2;
}

struct HeaderButton {
  HudButtonAction action;
  std::string label;
  bool active;
  std::int32_t x = 0;
  std::int32_t w = 0;
};

}  // namespace

bool HudButton::contains(std::int32_t px, std::int32_t py) const {
  // Half-open on both axes, so touching rectangles never share a pixel and an empty one holds no
  // point. The sums are 64-bit because a chip's y can be capped at INT32_MAX, where adding h would
  // overflow.
  return static_cast<std::int64_t>(x) <= px && px < static_cast<std::int64_t>(x) + w &&
         static_cast<std::int64_t>(y) <= py && py < static_cast<std::int64_t>(y) + h;
}

const HudButton* hit_button(const HudFrame& frame, std::int32_t x, std::int32_t y) {
  // The result points into frame.buttons and dies with the frame; a caller that renders again must
  // copy the action first.
  for (const HudButton& b : frame.buttons)
    if (b.contains(x, y)) return &b;
  return nullptr;
}

HudFrame render_hud(const StatusView& view, std::int32_t columns) {
  // At least one column also keeps the divisions by cols below valid.
  const std::int32_t cols = std::clamp(columns, 1, 6);
  // The floor of 296 decides for one and two columns (134 * 2 - 6 = 262); three columns give 396.
  const std::int32_t tw = std::max(134 * cols - 6, 296);
  const std::int32_t width = tw + 24;
  const auto tw_unsigned = static_cast<std::uint32_t>(tw);
  const std::vector<std::string> message = wrap_hud_text(view.message, tw_unsigned, kHudMessageLinesMax);
  std::vector<std::string> interventions;
  if (!view.interventions_line.empty())
    interventions = wrap_hud_text(view.interventions_line, tw_unsigned, kHudInterventionsLinesMax);
  const auto l1 = static_cast<std::int32_t>(message.size());
  const auto l2 = static_cast<std::int32_t>(interventions.size());
  const auto chip_count = static_cast<std::int64_t>(view.chips.size());
  // Rounds up, so 7 chips in 3 columns take 3 rows. Without chips one row is still reserved for
  // the hint text.
  const std::int64_t chip_rows = chip_count == 0 ? 1 : (chip_count + cols - 1) / cols;
  // One message line, no interventions, no route and 3 chips in 2 columns give 14 + 132 + 68 + 6 =
  // 220. The chips then start at 126 and end at 200, leaving 20 pixels below.
  const std::int64_t height64 = std::int64_t{kLineStep} * (l1 + l2) + 132 + (view.show_route ? 174 : 0) +
                                kChipHeight * chip_rows + 6 * (chip_rows - 1);
  const auto height = static_cast<std::int32_t>(std::min<std::int64_t>(height64, INT32_MAX));
  HudCanvas canvas = HudCanvas::make(width, height);

  fill_rounded_rect(canvas, 0, 0, width, height, 10.0F, kPanelFill, kPanelBorder);
  fill_rounded_rect(canvas, 2, 2, width - 4, 34, 8.0F, kHeaderBar);
  draw_text(canvas, 12, 14, 1, kTitleText, "Drovara HUD");

  // Laid out from the right edge leftwards, drawn and entered left to right.
  std::array<HeaderButton, 4> header{{
      {hud_button::Perspective{}, view.perspective_3d ? "3D" : "2D", view.perspective_3d},
      {hud_button::Route{}, view.show_route ? "Hide" : "Route", view.show_route},
      {hud_button::Lock{}, view.locked ? "Unlock" : "Lock", view.locked},
      {hud_button::Close{}, "x", false},
  }};
  header[3].x = width - 30;
  header[3].w = 22;
  // Runs over 2, 1, 0, since each button needs the x of its right neighbour. At width 320 close
  // sits at 290, "Lock" (37 wide) at 247, "Route" (43) at 198 and "2D" (25) at 167.
  for (std::size_t i = 3; i-- > 0;) {
    const std::int32_t n = char_count(hud_ascii(header[i].label));
    header[i].w = n == 0 ? 14 : 6 * n + 13;
    header[i].x = header[i + 1].x - 6 - header[i].w;
  }
  HudFrame frame;
  for (const HeaderButton& b : header) {
    fill_rounded_rect(canvas, b.x, 7, b.w, 22, 5.0F, b.active ? kActiveFill : kInactiveFill,
                      b.active ? kActiveBorder : kPanelBorder);
    const std::string label = hud_ascii(b.label);
    draw_text(canvas, centred_label_x(b.x, b.w, char_count(label)), 7 + 7, 1, b.active ? kAccentText : kInactiveText,
              label);
    frame.buttons.push_back({b.action, b.x, 7, b.w, 22});
  }
  frame.drag_rect = {0, 0, header[0].x - 4, 36};

  draw_text(canvas, 12, 50, 2, view.controls_available ? kAccentText : kMutedText, view.speed_text);

  const std::string badge = hud_ascii(view.badge);
  const std::int32_t badge_n = char_count(badge);
  const std::int32_t bw = badge_n == 0 ? 16 : 6 * badge_n + 15;
  const std::int32_t bx = tw + 12 - bw;
  // Engaged wins over availability; the waiting style is left for controls that are neither.
  const BoxStyle& badge_style = view.engaged ? kEngagedBadge : view.controls_available ? kNeutralBadge : kWaitingBadge;
  fill_rounded_rect(canvas, bx, 50, bw, 20, 5.0F, badge_style.fill, badge_style.border);
  draw_text(canvas, centred_label_x(bx, bw, badge_n), 56, 1, badge_style.text, badge);

  draw_text(canvas, 12, 78, 1, kInactiveText, view.profile_line);
  for (std::int32_t i = 0; i < l1; ++i)
    draw_text(canvas, 12, 92 + kLineStep * i, 1, view.controls_available ? kMutedText : kWaitingText,
              message[static_cast<std::size_t>(i)]);
  draw_text(canvas, 12, 92 + kLineStep * l1, 1, kMutedText, view.feature_line);
  for (std::int32_t i = 0; i < l2; ++i)
    draw_text(canvas, 12, 92 + kLineStep * (l1 + 1 + i), 1, kInterventionsText,
              interventions[static_cast<std::size_t>(i)]);

  const std::int32_t y0 = 112 + kLineStep * (l1 + l2);
  std::int32_t ys = y0;
  if (view.show_route) {
    draw_route_preview(canvas, tw, y0, view);
    // Must equal the 174 added to the height above, or the chips run past the panel's end.
    ys = y0 + 174;
  }

  if (view.chips.empty()) {
    draw_text(canvas, 12, ys + 8, 1, kMutedText, "Choose overlay buttons in the Control Center");
  } else {
    const std::int32_t cw = std::max((tw - 6 * (cols - 1)) / cols, 128);
    // Three columns give 128-pixel chips and (128 - 10) / 6 = 19 characters. Cutting before
    // centring keeps the label inside its chip.
    const auto max_chars = static_cast<std::size_t>((cw - 10) / 6);
    for (std::size_t i = 0; i < view.chips.size(); ++i) {
      const StatusChip& chip = view.chips[i];
      const auto col = static_cast<std::int64_t>(i % static_cast<std::size_t>(cols));
      const auto row = static_cast<std::int64_t>(i / static_cast<std::size_t>(cols));
      const auto x = static_cast<std::int32_t>(12 + col * (cw + 6));
      const auto y = static_cast<std::int32_t>(std::min<std::int64_t>(ys + 40 * row, INT32_MAX));
      const BoxStyle& style = chip.active ? kChipOn : chip.enabled ? kChipEnabled : kChipDisabled;
      fill_rounded_rect(canvas, x, y, cw, kChipHeight, 6.0F, style.fill, style.border);
      std::string label = hud_ascii(chip.label);
      if (label.size() > max_chars) label = take_chars(label, max_chars);
      draw_text(canvas, centred_label_x(x, cw, char_count(label)), y + 13, 1, style.text, label);
      // Disabled chips are entered as well; the press handler checks whether the chip is enabled.
      frame.buttons.push_back({hud_button::Chip{chip.id}, x, y, cw, kChipHeight});
    }
  }

  frame.pixels = std::move(canvas.pixels);
  frame.width = width;
  frame.height = height;
  return frame;
}

}  // namespace drovara::overlay
