// The Overlay screen's rules: what each display switch sends the HUD, the persistent options held
// to their ranges and applied once per section and frame, and the chip boxes' list edits.

#include "app/control_center/overlay_screen.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/control_center/frame_update.hpp"
#include "screen_app_fixture.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Checks each action by its two outlets: hud_sent() gives the messages queued for the HUD and
// empties the queue, saved() reads the preferences back from disk. Tests that compare messages
// therefore drain the queue before the action, so that what they see belongs to the action alone.
class OverlayScreenTest : public testing_screens::ScreenAppTest {
 protected:
  // A frame as the router hands it to the screen.
  FrameData frame_of(ControlCenterApp& app) {
    (void)hud_sent(app);
    // Runs after the queue is emptied, so anything this frame itself sends stays queued for the
    // test to see.
    return run_frame_logic(app);
  }
  config::UIPreferences saved() { return config::ui_preferences::load_preferences(tmp_ / "ui-preferences.json"); }
  bool saved_file() const { return std::filesystem::exists(tmp_ / "ui-preferences.json"); }
};

TEST_F(OverlayScreenTest, TheHudWindowSwitchSendsAFreshViewBeforeShowingAndOnlyTheHideWhenOff) {
  auto app = make();
  const FrameData frame = frame_of(*app);
  // The order counts: the view goes out before show, or the window would appear with what it last
  // held. Hiding needs no view.
  set_overlay_switch(*app, frame, OverlaySwitch::HudWindow, true);
  EXPECT_TRUE(app->hud_visible);
  EXPECT_EQ(hud_sent(*app), (Strings{"status", "show"}));
  set_overlay_switch(*app, frame, OverlaySwitch::HudWindow, false);
  EXPECT_FALSE(app->hud_visible);
  EXPECT_EQ(hud_sent(*app), (Strings{"hide"}));

  // Without a HUD thread only the switch moves.
  app->hud.reset();
  // The HUD pointer is null here, so the switch has to work without sending.
  set_overlay_switch(*app, frame, OverlaySwitch::HudWindow, true);
  EXPECT_TRUE(app->hud_visible);
}

TEST_F(OverlayScreenTest, CorridorAnd3dPushOnTheNextFrameOnlyWhileTheHudIsShown) {
  for (const OverlaySwitch which : {OverlaySwitch::RouteCorridor, OverlaySwitch::Projection3d}) {
    auto app = make();
    // No time passes between the frames: only the switch makes the next push due.
    const FrameData frame = frame_of(*app);
    // Each switch is moved away from its default: the corridor starts off and goes on, the 3D
    // projection starts on and goes off. That is why both checks below compare with the same
    // condition.
    set_overlay_switch(*app, frame, which, which == OverlaySwitch::RouteCorridor);
    (void)run_frame_logic(*app);
    EXPECT_EQ(hud_sent(*app), Strings{}) << "hidden";
    EXPECT_TRUE(app->show_route_corridor == (which == OverlaySwitch::RouteCorridor));
    EXPECT_TRUE(app->projection_3d == (which == OverlaySwitch::RouteCorridor));

    // The first visible frame may push a view and is drained; the second sends nothing, because no
    // time has passed. That makes the push after the switch the switch's own doing.
    app->hud_visible = true;
    (void)run_frame_logic(*app);
    (void)hud_sent(*app);
    (void)run_frame_logic(*app);
    EXPECT_EQ(hud_sent(*app), Strings{}) << "throttled without the switch";
    // The click marks the next push as due and sends nothing itself; the frame after it sends the
    // one status.
    set_overlay_switch(*app, frame, which, true);
    EXPECT_EQ(hud_sent(*app), Strings{}) << "nothing at the click itself";
    (void)run_frame_logic(*app);
    EXPECT_EQ(hud_sent(*app), (Strings{"status"}));
  }
}

TEST_F(OverlayScreenTest, TheChipBoxesFollowTheTableAndTheList) {
  const auto boxes = overlay_chip_boxes(config::ui_preferences::default_preferences());
  ASSERT_EQ(boxes.size(), 20u);
  EXPECT_EQ(boxes.front(), (OverlayChipBox{"autopilot", "Autopilot (Assistance)", true}));
  EXPECT_EQ(boxes[9], (OverlayChipBox{"lights", "Headlights (Truck)", false}));
  EXPECT_EQ(boxes.back(), (OverlayChipBox{"camera_5", "Hood camera (Camera)", false}));
  int ticked = 0;
  // A bool adds 0 or 1; the 8 ticked boxes are the 8 default actions.
  for (const auto& box : boxes) ticked += box.ticked;
  EXPECT_EQ(ticked, 8);
}

TEST_F(OverlayScreenTest, ATickAppendsAtTheEndAndAClearRemovesEveryMatch) {
  const Strings defaults = config::ui_preferences::default_preferences().overlay_actions;
  struct Case {
    const char* what;
    Strings start;
    OverlayChipEdit edit;
    Strings expected;
  };
  // Each case is the starting list, the edit as id and ticked state, and the list after it. Order
  // carries meaning, so a tick goes to the end and a clear closes the gap without sorting.
  const Case cases[] = {
      {"camera_5 after the defaults is the ninth", defaults, {"camera_5", true},
       {"autopilot", "release_all", "limiter", "curve", "left_blinker", "right_blinker", "hazards", "horn",
        "camera_5"}},
      {"horn cleared closes the gap", {"autopilot", "horn", "hazards"}, {"horn", false}, {"autopilot", "hazards"}},
      {"a present id is not added twice", {"horn", "autopilot"}, {"horn", true}, {"horn", "autopilot"}},
      {"every match goes", {"horn", "autopilot", "horn"}, {"horn", false}, {"autopilot"}},
      {"clearing an absent id", {"autopilot"}, {"horn", false}, {"autopilot"}},
  };
  for (const Case& c : cases) {
    Strings actions = c.start;
    edit_overlay_actions(actions, c.edit);
    EXPECT_EQ(actions, c.expected) << c.what;
  }
}

TEST_F(OverlayScreenTest, ChipEditsOfOneFrameAreSavedOnceInPickingOrder) {
  auto app = make();
  (void)hud_sent(*app);
  // The eight defaults lose horn and gain camera_5 and lights in the order picked, which leaves
  // nine. The three edits go out as one message.
  apply_overlay_chip_edits(*app, {{"camera_5", true}, {"horn", false}, {"lights", true}});
  EXPECT_EQ(hud_sent(*app), (Strings{"prefs"}));
  EXPECT_EQ(saved().overlay_actions, (Strings{"autopilot", "release_all", "limiter", "curve", "left_blinker",
                                              "right_blinker", "hazards", "camera_5", "lights"}));
  apply_overlay_chip_edits(*app, {});
  EXPECT_EQ(hud_sent(*app), Strings{});
}

TEST_F(OverlayScreenTest, TwoOptionsChangedInOneFrameAreSavedOnce) {
  auto app = make();
  (void)hud_sent(*app);
  OverlayOptionEdits edits;
  edits.columns = 2;
  // 0.503 reaches the file as 0.5, so the opacity is rounded before it is saved.
  edits.opacity = 0.503;
  apply_overlay_option_edits(*app, edits);
  EXPECT_EQ(hud_sent(*app), (Strings{"prefs"}));
  const config::UIPreferences file = saved();
  EXPECT_EQ(file.overlay_columns, 2);
  EXPECT_DOUBLE_EQ(file.overlay_opacity, 0.5);
  EXPECT_TRUE(app->event_log.lines().empty());

  apply_overlay_option_edits(*app, OverlayOptionEdits{});
  EXPECT_EQ(hud_sent(*app), Strings{});
}

TEST_F(OverlayScreenTest, OptionsStopAtTheirLimits) {
  struct Case {
    const char* what;
    OverlayOptionEdits edits;
    std::int32_t x, y, columns;
    double opacity;
  };
  // Starts from empty edits and lets the case set one field, so the other columns of the table
  // show the defaults: x 40, y 40, 4 columns, opacity 0.94. With x = 40000 only overlay_x changes,
  // to the limit 32000.
  auto with = [](auto set) {
    OverlayOptionEdits e;
    set(e);
    return e;
  };
  const Case cases[] = {
      {"x dragged past 32000", with([](auto& e) { e.x = 40000; }), 32000, 40, 4, 0.94},
      {"y dragged past -32000", with([](auto& e) { e.y = -32001; }), 40, -32000, 4, 0.94},
      {"columns past 6", with([](auto& e) { e.columns = 9; }), 40, 40, 6, 0.94},
      {"columns below 1", with([](auto& e) { e.columns = 0; }), 40, 40, 1, 0.94},
      {"opacity below 0.45", with([](auto& e) { e.opacity = 0.1; }), 40, 40, 4, 0.45},
      {"opacity past 1", with([](auto& e) { e.opacity = 1.5; }), 40, 40, 4, 1.0},
  };
  for (const Case& c : cases) {
    auto app = make();
    apply_overlay_option_edits(*app, c.edits);
    const config::UIPreferences file = saved();
    EXPECT_EQ(file.overlay_x, c.x) << c.what;
    EXPECT_EQ(file.overlay_y, c.y) << c.what;
    EXPECT_EQ(file.overlay_columns, c.columns) << c.what;
    EXPECT_DOUBLE_EQ(file.overlay_opacity, c.opacity) << c.what;
    // A value past its limit is held at the limit and is no error, so nothing is logged.
    EXPECT_TRUE(app->event_log.lines().empty()) << c.what;
  }
}

TEST_F(OverlayScreenTest, ResetTo40SavesAtOnce) {
  auto app = make();
  app->ui_prefs.overlay_x = -500;
  app->ui_prefs.overlay_y = 900;
  (void)hud_sent(*app);
  OverlayOptionEdits edits;
  edits.reset_position = true;
  apply_overlay_option_edits(*app, edits);
  EXPECT_EQ(hud_sent(*app), (Strings{"prefs"}));
  EXPECT_EQ(saved().overlay_x, 40);
  EXPECT_EQ(saved().overlay_y, 40);
}

TEST_F(OverlayScreenTest, InvalidPreferencesAreLoggedNeitherSavedNorSent) {
  auto app = make();
  // The unknown id is put straight into the app's preferences. The edit below is valid in itself,
  // but the whole set is checked before it is saved, so the bad entry stops it.
  app->ui_prefs.overlay_actions.push_back("no_such_chip");
  (void)hud_sent(*app);
  OverlayOptionEdits edits;
  edits.locked = true;
  apply_overlay_option_edits(*app, edits);
  ASSERT_EQ(app->event_log.lines().size(), 1u);
  EXPECT_EQ(app->event_log.lines().back().rfind("Overlay prefs invalid: ", 0), 0u) << app->event_log.lines().back();
  EXPECT_FALSE(saved_file());
  EXPECT_EQ(hud_sent(*app), Strings{});
}

TEST_F(OverlayScreenTest, AFailedSaveIsLoggedAndTheHudStillGetsThePreferences) {
  // A file where the folder should be: no save can succeed, whoever runs the test.
  ::drovara::testing::write_file(tmp_ / "blocked", "not a folder");
  // Has to be set before make(), which builds the app from deps_.
  deps_.ui_prefs_path = tmp_ / "blocked" / "ui-preferences.json";
  auto app = make();
  (void)hud_sent(*app);
  OverlayOptionEdits edits;
  edits.click_through = true;
  apply_overlay_option_edits(*app, edits);
  ASSERT_EQ(app->event_log.lines().size(), 1u);
  EXPECT_EQ(app->event_log.lines().back().rfind("Overlay prefs save error: ", 0), 0u) << app->event_log.lines().back();
  // Saving and sending are separate: when the disk refuses, the HUD and the app's own copy still
  // take the change for this run.
  EXPECT_EQ(hud_sent(*app), (Strings{"prefs"}));
  EXPECT_TRUE(app->ui_prefs.overlay_click_through);
}

}  // namespace
}  // namespace drovara::app
