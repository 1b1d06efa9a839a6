// The theme as the style receives it: the self-test's dark-mode check reads the style, so it fails
// when the theme stops making the window dark.

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/control_center/theme.hpp"

namespace drovara::app {
namespace {

TEST(Theme, TheAppliedStyleIsDarkAndTheToolkitsLightStyleIsNot) {
  ImGuiStyle style;
  apply_theme(style);
  EXPECT_TRUE(style_is_dark(style));
  const Theme& theme = control_center_theme();
  EXPECT_FLOAT_EQ(style.Colors[ImGuiCol_WindowBg].x, theme.window_fill.r / 255.0f);

  ImGuiStyle light;
  ImGui::StyleColorsLight(&light);
  EXPECT_FALSE(style_is_dark(light));
}

}  // namespace
}  // namespace drovara::app
