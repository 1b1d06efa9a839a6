// Whole HUD frames against reference images, byte for byte. On a mismatch the actual frame and a
// diff image (differing pixels red over a dimmed copy of the reference) are written into the build
// folder. DROVARA_UPDATE_HUD_REFERENCE=1 rewrites the references instead; look at each new image
// before committing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "overlay/hud_renderer.hpp"
#include "support/hud_views.hpp"
#include "util/png_file.hpp"

namespace drovara::overlay {
namespace {

using test::hud_chip;

// One rendered case. The name is the stem of the reference, actual and diff files and also the
// test's name in GoogleTest, so it must be unique and hold just letters, digits and underscores.
struct ReferenceFrame {
  const char* name;
  StatusView view;
  int columns;
};

// Works on its own copy of the view and leaves show_route and perspective_3d to the caller, so the
// same obstacles serve the 2D and the 3D frame.
StatusView with_obstacles(StatusView v) {
  v.preview_points = {{0, -2}, {0, -12}, {1, -24}, {3, -36}, {6, -48}, {10, -60}};
  v.preview_exits = {{1, -24}, {8, -52}};
  v.trailer_boxes = {{{-4.5, -18}, {-2, -18}, {-2, -30}, {-4.5, -30}}};
  v.contact_triangle = std::vector<Point3>{{-1, 0.5, -14}, {1, 0.5, -14}, {0, 1.5, -16}};
  return v;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReferenceFrame. Without it a parameter would be printed as raw bytes.
void PrintTo(const ReferenceFrame& frame, std::ostream* os) { *os << frame.name; }

std::vector<ReferenceFrame> reference_frames() {
  std::vector<ReferenceFrame> frames;
  frames.push_back({"selftest_4col_3d", test::selftest_hud_view(), 4});

  StatusView ready_2d = with_obstacles(test::plain_hud_view());
  ready_2d.show_route = true;
  ready_2d.message = "Holding the road limit \xC2\xB7 Target speed 80 km/h";
  ready_2d.chips = {hud_chip("autopilot", "Engage", true, false), hud_chip("left_blinker", "Left blinker", true, true),
                    hud_chip("horn", "Horn", true, false)};
  frames.push_back({"ready_1col_2d", ready_2d, 1});

  StatusView engaged_3d = with_obstacles(test::plain_hud_view());
  engaged_3d.badge = "ENGAGED";
  engaged_3d.engaged = true;
  engaged_3d.show_route = true;
  engaged_3d.perspective_3d = true;
  engaged_3d.locked = true;
  engaged_3d.speed_text = "83 km/h";
  engaged_3d.interventions_line = "Autopilot controls: steering \xC2\xB7 Cleanup: idle";
  const char* labels[] = {"Release",  "Release all", "Limiter ON",  "Curve OFF",       "Speed ON",     "Left blinker",
                          "Hazards",  "Horn",        "Headlights",  "Parking brake",   "Attach trailer", "Interior camera"};
  // Twelve chips in six columns fill two rows; i % 3 == 0 sets the last flag on chips 0, 3, 6 and
  // 9, so both looks appear in each row.
  for (int i = 0; i < 12; ++i) engaged_3d.chips.push_back(hud_chip("c" + std::to_string(i), labels[i], true, i % 3 == 0));
  frames.push_back({"engaged_6col_3d", engaged_3d, 6});

  StatusView waiting = test::plain_hud_view();
  waiting.speed_text = "--";
  waiting.badge = "WAITING";
  waiting.controls_available = false;
  waiting.message = "Waiting for game \xC2\xB7 controls unavailable";
  waiting.show_route = true;
  waiting.perspective_3d = true;
  waiting.chips = {hud_chip("autopilot", "Engage", false, false), hud_chip("release_all", "Release all", true, false)};
  frames.push_back({"waiting_2col", waiting, 2});

  frames.push_back({"ready_no_chips", test::plain_hud_view(), 1});
  return frames;
}

// The result has the size of the actual frame. Pixels are paired by byte offset, not by x and y,
// so after a change of width the rows no longer line up and much of the picture turns red.
util::RgbaImage diff_image(const util::RgbaImage& expected, const util::RgbaImage& actual) {
  util::RgbaImage diff = actual;
  for (std::size_t i = 0; i + 3 < diff.pixels.size(); i += 4) {
    // The size check comes first, so a shorter reference is not read past its end; the pixels it
    // lacks count as different.
    const bool same = i + 3 < expected.pixels.size() && std::equal(&actual.pixels[i], &actual.pixels[i] + 4,
                                                                   &expected.pixels[i]);
    if (same) {
      // Equal pixels are dimmed to a quarter, 148 becoming 37 for instance. Alpha is then forced
      // to 255 so that transparent areas show in the diff too.
      for (int k = 0; k < 3; ++k) diff.pixels[i + k] = static_cast<std::uint8_t>(diff.pixels[i + k] / 4);
      diff.pixels[i + 3] = 255;
    } else {
      diff.pixels[i] = 255;
      diff.pixels[i + 1] = 0;
      diff.pixels[i + 2] = 0;
      diff.pixels[i + 3] = 255;
    }
  }
  return diff;
}

class HudReference : public ::testing::TestWithParam<ReferenceFrame> {};

TEST_P(HudReference, FrameMatchesItsReferenceImage) {
  const ReferenceFrame& ref = GetParam();
  const HudFrame frame = render_hud(ref.view, ref.columns);
  const util::RgbaImage actual{frame.width, frame.height, frame.pixels};
  const std::filesystem::path reference = std::filesystem::path(DROVARA_HUD_REFERENCE_DIR) / (std::string(ref.name) + ".png");
  const char* update = std::getenv("DROVARA_UPDATE_HUD_REFERENCE");
  if (update != nullptr && std::string(update) == "1") {
    // The write is asserted before the skip, so a failed rewrite is reported as a failure.
    // GTEST_SKIP returns from the test, and no comparison follows a rewrite.
    ASSERT_TRUE(util::write_png_file(reference, actual).has_value());
    GTEST_SKIP() << "rewrote " << reference;
  }
  const auto expected = util::read_png_file(reference);
  // A reference that cannot be read counts as a mismatch. The actual frame is still written out
  // then, which gives a new case its first image to look at, but there is no diff.
  bool matches = expected.has_value() && expected.value() == actual;
  if (!matches) {
    const std::filesystem::path out(DROVARA_HUD_OUTPUT_DIR);
    std::filesystem::create_directories(out);
    ASSERT_TRUE(util::write_png_file(out / (std::string(ref.name) + ".actual.png"), actual).has_value());
    if (expected.has_value()) {
      const auto diff = diff_image(expected.value(), actual);
      ASSERT_TRUE(util::write_png_file(out / (std::string(ref.name) + ".diff.png"), diff).has_value());
    }
    FAIL() << ref.name << " differs from " << reference << (expected.has_value() ? "" : " (unreadable)") << "; see " << out;
  }
}

// The generator names each test after its frame instead of its index, so a single frame can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Frames, HudReference, ::testing::ValuesIn(reference_frames()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovara::overlay
