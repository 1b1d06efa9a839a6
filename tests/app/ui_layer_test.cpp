// The ui layer on the toolkit without a window: what it records of each widget, and the draw
// signature that lets an unchanged frame go undrawn.

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <vector>

#include "app/control_center/ui_layer.hpp"
#include "app/headless_toolkit.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

TEST_F(HeadlessToolkit, EachWidgetIsRecordedWithItsTextRectangleColourAndState) {
  const Rgb teal{45, 212, 191};
  frame([&] {
    ui::text(recorder_, "badge", "ENGAGED", teal);
    ui::button(recorder_, "engage", "Disengage", true);
    ui::button(recorder_, "go", "Go", false);
  });
  const auto& items = recorder_.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "badge");
  EXPECT_EQ(items[0].text, "ENGAGED");
  EXPECT_EQ(items[0].colour, teal);
  EXPECT_TRUE(items[1].enabled);
  EXPECT_FALSE(items[2].enabled);
  // A button is at least the theme's minimum interactive size.
  EXPECT_GE(items[2].w, 44.0f);
  EXPECT_EQ(items[2].h, 26.0f);
  EXPECT_GT(items[1].y, items[0].y);
  const auto json = util::parse_json(ui::items_json({items[2]}, 7));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->at("frame"), 7);
  const util::Json& go = json->at("items").at(0);
  EXPECT_EQ(go.at("id"), "go");
  EXPECT_EQ(go.at("text"), "Go");
  EXPECT_EQ(go.at("enabled"), false);
  EXPECT_EQ(go.at("colour"), util::Json::array({241, 245, 249}));
  EXPECT_EQ(go.at("rect").at(3), 26.0);
}

TEST_F(HeadlessToolkit, AnUnchangedFrameHasTheSameSignatureAndAnyChangeAnother) {
  const auto draw = [&](const char* text, bool enabled) {
    return frame([&] {
      ui::text(recorder_, "speed", text, Rgb{241, 245, 249});
      ui::button(recorder_, "engage", "Engage", enabled);
    });
  };
  (void)draw("62 mph", true);  // the first frames settle the window's size
  (void)draw("62 mph", true);
  const auto settled = draw("62 mph", true);
  EXPECT_EQ(draw("62 mph", true), settled);
  EXPECT_NE(draw("63 mph", true), settled);
  EXPECT_NE(draw("62 mph", false), settled);
}

}  // namespace
}  // namespace drovara::app
