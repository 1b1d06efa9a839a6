/*
 * Pins the layout and the pixels of rendered HUD frames. Each test builds a small view, renders it
 * at a chosen column count and compares sizes, button rectangles or pixel bytes with fixed
 * numbers. Where a text rule is at stake, two views that should look alike are rendered and their
 * pixels compared, so the glyphs themselves need no expected bytes. Header buttons come first in
 * the button list and chips after them, and the tests index the list on that basis.
 */
#include "overlay/hud_renderer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/hud_canvas.hpp"
#include "support/hud_views.hpp"

namespace drovara::overlay {
namespace {

using test::hud_chip;
using test::plain_hud_view;
HudButtonAction chip_action(const char* id) { return hud_button::Chip{id}; }

std::vector<HudButtonAction> actions_of(const HudFrame& f) {
  std::vector<HudButtonAction> actions;
  for (const auto& b : f.buttons) actions.push_back(b.action);
  return actions;
}

// The frame's pixels inside one rectangle, row by row.
std::vector<std::uint8_t> pixels_in(const HudFrame& f, int x, int y, int w, int h) {
  // The rectangle must lie inside the frame, because the index is not checked. A pixel starts at
  // (row * width + col) * 4.
  std::vector<std::uint8_t> out;
  for (int row = y; row < y + h; ++row)
    for (int col = x; col < x + w; ++col)
      for (int k = 0; k < 4; ++k) out.push_back(f.pixels[(static_cast<std::size_t>(row) * f.width + col) * 4 + k]);
  return out;
}

TEST(HudRenderer, WidthFollowsTheClampedColumns) {
  // The widths fit 18 + 134 * columns with a floor of 320: three columns give 420 and four give
  // 554, while two would give 286 and so stay at 320. Counts below 1 or above 6 are clamped.
  const std::vector<std::pair<int, int>> cases = {{-3, 320}, {0, 320}, {1, 320}, {2, 320}, {3, 420},
                                                  {4, 554},  {5, 688}, {6, 822}, {9, 822}};
  for (const auto& [cols, width] : cases) {
    const HudFrame f = render_hud(plain_hud_view(), cols);
    EXPECT_EQ(f.width, width) << cols;
    EXPECT_EQ(f.pixels.size(), static_cast<std::size_t>(f.width) * f.height * 4);
  }
  EXPECT_EQ(render_hud(plain_hud_view(), 0).pixels, render_hud(plain_hud_view(), 1).pixels);
  EXPECT_EQ(render_hud(plain_hud_view(), 9).pixels, render_hud(plain_hud_view(), 6).pixels);
}

TEST(HudRenderer, HeightFromLinesRouteAndChips) {
  StatusView v = plain_hud_view();
  // 180 is one 14 px message line, 132 of fixed height and 34 for the hint that stands in for the
  // chips. The route preview adds 174, which makes 354.
  EXPECT_EQ(render_hud(v, 1).height, 180);
  v.show_route = true;
  EXPECT_EQ(render_hud(v, 1).height, 354);
  v.show_route = false;
  for (int i = 0; i < 8; ++i) v.chips.push_back(hud_chip("c" + std::to_string(i), "Chip", true, false));
  const HudFrame f = render_hud(v, 4);
  EXPECT_EQ(f.width, 554);
  // Eight chips in four columns make two rows: 14 + 132 + 2 * 34 + 6 = 220. The interventions line
  // below adds another 14.
  EXPECT_EQ(f.height, 220);
  v.interventions_line = "Autopilot controls: none";
  EXPECT_EQ(render_hud(v, 4).height, 234);
}

TEST(HudRenderer, HeaderButtonsRightToLeftEnteredLeftToRight) {
  const HudFrame f = render_hud(plain_hud_view(), 1);
  ASSERT_EQ(actions_of(f), (std::vector<HudButtonAction>{hud_button::Perspective{}, hud_button::Route{},
                                                         hud_button::Lock{}, hud_button::Close{}}));
  // The buttons are 6 px apart and Close ends 8 px short of the 320 px edge. Text buttons are 6 px
  // per letter plus 13 wide, so "Lock" takes 37 and "Route" 43. The drag rectangle ends 4 px
  // before the first button.
  const std::vector<HudButton> expected = {{hud_button::Perspective{}, 167, 7, 25, 22},
                                           {hud_button::Route{}, 198, 7, 43, 22},
                                           {hud_button::Lock{}, 247, 7, 37, 22},
                                           {hud_button::Close{}, 290, 7, 22, 22}};
  EXPECT_EQ(f.buttons, expected);
  EXPECT_EQ(f.drag_rect, (HudRect{0, 0, 163, 36}));
  // The last column and row still hit; the right edge itself, tried below, does not, so the
  // rectangles are half open.
  const HudButton* hit = hit_button(f, 290 + 21, 7 + 21);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->action, HudButtonAction{hud_button::Close{}});
  EXPECT_EQ(hit_button(f, 290 + 22, 7), nullptr);
  EXPECT_EQ(hit_button(f, 100, 20), nullptr);
}

TEST(HudRenderer, LockedShowsUnlockAndMovesTheButtonsToItsLeft) {
  StatusView v = plain_hud_view();
  const HudFrame open = render_hud(v, 1);
  v.locked = true;
  const HudFrame locked = render_hud(v, 1);
  // "Unlock" has two letters more than "Lock", which makes 12 px. The right edge of the button
  // stays put, so the growth pushes the buttons on its left and shortens the drag rectangle.
  EXPECT_EQ(locked.buttons[2].w, 49);
  EXPECT_EQ(locked.buttons[2].x, open.buttons[2].x - 12);
  EXPECT_EQ(locked.buttons[1].x, open.buttons[1].x - 12);
  EXPECT_EQ(locked.buttons[0].x, open.buttons[0].x - 12);
  EXPECT_EQ(locked.buttons[3], open.buttons[3]);
  EXPECT_EQ(locked.drag_rect.w, open.drag_rect.w - 12);
  // The route and 3D labels move the view button alike.
  v.show_route = true;
  v.perspective_3d = true;
  const HudFrame both = render_hud(v, 1);
  EXPECT_EQ(both.buttons[1].w, 6 * 4 + 13);  // "Hide"
  EXPECT_EQ(both.buttons[0].x, both.buttons[1].x - 6 - 25);
}

TEST(HudRenderer, ChipsFollowTheHeaderButtonsInOrder) {
  StatusView v = plain_hud_view();
  v.chips = {hud_chip("horn", "Horn", true, false), hud_chip("pause", "Pause game", false, false),
             hud_chip("autopilot", "Release", true, true)};
  const HudFrame f = render_hud(v, 2);
  ASSERT_EQ(f.buttons.size(), 7U);
  const std::vector<HudButton> chips(f.buttons.begin() + 4, f.buttons.end());
  const int ys = 112 + 14;  // one message line, no interventions, no route
  // Two columns share 320 - 24 - 6 = 290 px, or 145 each. The second starts at 12 + 145 + 6 = 163,
  // and the next row lies 34 + 6 = 40 px lower. A disabled chip keeps its rectangle.
  EXPECT_EQ(chips, (std::vector<HudButton>{{chip_action("horn"), 12, ys, 145, 34},
                                           {chip_action("pause"), 163, ys, 145, 34},
                                           {chip_action("autopilot"), 12, ys + 40, 145, 34}}));
  EXPECT_EQ(f.height, 14 + 132 + 34 * 2 + 6);
}

TEST(HudRenderer, NoChipsDrawTheHintAndKeepFourButtons) {
  const HudFrame f = render_hud(plain_hud_view(), 1);
  EXPECT_EQ(f.buttons.size(), 4U);
  // The hint's first glyph ("C") sits at (12, ys + 8): its top row is lit.
  const auto c_top = pixels_in(f, 13, 126 + 8, 1, 1);
  EXPECT_EQ(c_top, (std::vector<std::uint8_t>{0x94, 0xA3, 0xB8, 255}));
}

TEST(HudRenderer, ChipLabelsAreCutToTheChipWidth) {
  const std::string label(30, 'W');
  // Pairs of column count and letters kept. At 6 px a letter, 19 letters take 114 px of a 128 px
  // chip, 22 take 132 of 145, and 47 take 282 of 296.
  const std::vector<std::pair<int, std::size_t>> cases = {{4, 19}, {2, 22}, {1, 47}};
  for (const auto& [cols, keep] : cases) {
    const auto drawn = [&, cols = cols](const std::string& text) {
      StatusView v = plain_hud_view();
      v.chips = {hud_chip("x", text, true, false)};
      return render_hud(v, cols).pixels;
    };
    // One column keeps 47 letters, so the 30-letter label would not be cut there and a longer one
    // is needed.
    const std::string long_label = cols == 1 ? std::string(60, 'W') : label;
    EXPECT_EQ(drawn(long_label), drawn(long_label.substr(0, keep))) << cols;
    // One letter fewer must look different; without this check a cut made too early would pass.
    EXPECT_NE(drawn(long_label.substr(0, keep - 1)), drawn(long_label.substr(0, keep))) << cols;
  }
}

// The dot is two bytes in UTF-8. Equal pixels show that it takes one glyph cell like the "*",
// since a cell per byte would shift the "B".
TEST(HudRenderer, MiddleDotInALabelIsTheSmallPlus) {
  StatusView dot = plain_hud_view();
  dot.chips = {hud_chip("x", "A \xC2\xB7 B", true, false)};
  StatusView plus = dot;
  plus.chips[0].label = "A * B";
  EXPECT_EQ(render_hud(dot, 1).pixels, render_hud(plus, 1).pixels);
}

TEST(HudRenderer, ThreeMessageLinesPushEverythingDown28) {
  StatusView one = plain_hud_view();
  one.chips = {hud_chip("horn", "Horn", true, false)};
  one.interventions_line = "Interventions";
  one.show_route = true;
  StatusView three = one;
  // No two of the 40-letter words fit on one line, so the message wraps to three lines, two more
  // than before at 14 px each.
  three.message = std::string(40, 'a') + " " + std::string(40, 'b') + " " + std::string(40, 'c');
  const HudFrame f1 = render_hud(one, 1);
  const HudFrame f3 = render_hud(three, 1);
  EXPECT_EQ(f3.height, f1.height + 28);
  EXPECT_EQ(f3.buttons[4].y, f1.buttons[4].y + 28);
  // The feature line, interventions and preview are the same pixels 28 rows lower.
  EXPECT_EQ(pixels_in(f3, 0, 92 + 14 + 28, 320, 14 * 2 + 174), pixels_in(f1, 0, 92 + 14, 320, 14 * 2 + 174));
}

TEST(HudRenderer, RunawayTextsAreCappedAndTextsWithinTheCapKeepTheirSize) {
  StatusView v = plain_hud_view();
  std::string huge;
  for (int i = 0; i < 100000; ++i) huge += "runaway ";
  v.message = huge;
  v.interventions_line = huge;
  const HudFrame capped = render_hud(v, 1);
  EXPECT_EQ(capped.height, 14 * (6 + 4) + 132 + 34);
  // Six message lines and four interventions lines exactly: no cut, the Part's sizes.
  std::string six;
  std::string four;
  // A 45-letter word leaves no room for a second one, so each word takes a line of its own.
  for (int i = 0; i < 6; ++i) six += std::string(45, 'm') + " ";
  for (int i = 0; i < 4; ++i) four += std::string(45, 'i') + " ";
  v.message = six;
  v.interventions_line = four;
  EXPECT_EQ(render_hud(v, 1).height, capped.height);
  v.message += "more";
  EXPECT_EQ(render_hud(v, 1).height, capped.height);
  // A single cut line ends with dots: the line equals the same text already ending in "...".
  StatusView cut = plain_hud_view();
  cut.message = six + "more";
  StatusView dotted = plain_hud_view();
  // 46 * 5 covers five words with their spaces; the sixth line is then written out with the dots
  // that the cut is expected to put there.
  dotted.message = six.substr(0, 46 * 5) + std::string(45, 'm') + "...";
  EXPECT_EQ(render_hud(cut, 1).pixels, render_hud(dotted, 1).pixels);
}

// What the program's self-test asks of the renderer.
TEST(HudRenderer, SelftestViewIsLargeVisibleAndConvertsToValidPremultipliedPixels) {
  const HudFrame f = render_hud(test::selftest_hud_view(), 4);
  EXPECT_GE(f.width, 320);
  EXPECT_GE(f.height, 260);
  int visible = 0;
  for (std::size_t i = 3; i < f.pixels.size(); i += 4) visible += f.pixels[i] != 0 ? 1 : 0;
  EXPECT_GE(visible, 1000);
  std::vector<std::uint8_t> bgra(f.pixels.size());
  rgba_to_premultiplied_bgra(f.pixels, bgra);
  // Premultiplied colour cannot exceed its alpha, so the blue, green and red bytes are each held
  // against the fourth.
  for (std::size_t i = 0; i < bgra.size(); i += 4)
    ASSERT_TRUE(bgra[i] <= bgra[i + 3] && bgra[i + 1] <= bgra[i + 3] && bgra[i + 2] <= bgra[i + 3]) << i;
}

}  // namespace
}  // namespace drovara::overlay
