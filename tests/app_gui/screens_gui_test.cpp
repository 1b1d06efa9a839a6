// The Drive and Features screens in the built program on a virtual display: the horn is held
// exactly as long as the pointer, a feature switch sends one command and follows the status, and
// the game choice the status reports lights.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "controller_calls.hpp"
#include "support/gui_session.hpp"

namespace drovara::app {
namespace {

using gui_test::count_calls;
using gui_test::eventually_called;
using testing::GuiSession;
using util::Json;

// GTEST_SKIP returns from the function it is written in, so this has to be a macro expanded in the
// test body itself; in a helper function it would end only the helper. The do/while makes it one
// statement.
#define SKIP_WITHOUT_SCREEN_TOOLS()                                           \
  do {                                                                        \
    if (auto missing = GuiSession::missing_tools()) GTEST_SKIP() << *missing; \
  } while (0)

// A window just shown, or just scrolled, takes a moment before a press lands on what it shows.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(800)); }

// The controls are available: an active assistance and a live snapshot of the game.
void make_controls_available(GuiSession& session) {
  // The status says assistance is ready and active; the snapshot below is the other half. The horn
  // test calls this before the program starts, and later takes the controls away by replacing this
  // status alone.
  session.controller().set_status_override(Json{{"assistance", {{"ready", true}, {"state", "active"}}}});
  shm::TelemetrySnapshot telemetry{};
  telemetry.game_id = "eut2";
  telemetry.session_id = session.game().session_id();
  // The test's own process id stands in for the game's, so it names a process that runs as long as
  // the test does.
  telemetry.game_process_id = platform::current_process_id();
  telemetry.telemetry_active = 1;
  session.game().set_snapshot(telemetry);
  session.game().publish();
}

// Two holds in one run, and the call counts add up across them: one true and one false after the
// first, two of each after the second. The first hold ends with the pointer, the second with the
// status while the pointer is still down.
TEST(ControlCenterScreens, TheHornIsHeldAsLongAsThePointerAndLetGoWhenTheControlsAre) {
  SKIP_WITHOUT_SCREEN_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  make_controls_available(session);
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();
  auto items = session.wait_for_items([](const Json& items) {
    const auto horn = GuiSession::item(items, "manual_horn");
    return horn && horn->at("enabled").get<bool>();
  });
  ASSERT_TRUE(items) << session.program_stderr();

  // The controls are the last card: scrolled into the middle of the window.
  settle();
  // The press on the title puts the pointer over the page, where the wheel clicks that follow
  // land. It is released at once so that nothing is being held while the page scrolls.
  ASSERT_TRUE(session.press_on(*items, "policy_title") && session.release_pointer());
  // Button 5 is the wheel turned down in X11, so this is six notches.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(session.run_xdotool({"click", "5"}));
  // The items are read anew because the rectangles from before the scroll no longer fit. Top plus
  // height is the button's lower edge: 650 + 40 = 690 passes, 700 + 40 = 740 keeps waiting.
  items = session.wait_for_items([](const Json& items) {
    const auto horn = GuiSession::item(items, "manual_horn");
    if (!horn) return false;
    const Json& rect = horn->at("rect");
    return rect.at(1).get<double>() + rect.at(3).get<double>() < 720;
  });
  ASSERT_TRUE(items) << session.program_stderr();
  settle();
  ASSERT_TRUE(session.press_on(*items, "manual_horn"));
  ASSERT_TRUE(eventually_called(session.controller(), "client_hold horn true", 1)) << session.program_stderr();
  // While the pointer stays down the hold lasts, and the button says so.
  EXPECT_TRUE(session.wait_for_items([](const Json& items) {
    return GuiSession::item_text(items, "manual_horn") == "Horn (HELD)";
  })) << session.program_stderr();
  // Two seconds with the pointer down give a hold that lapses by itself time to send its release,
  // which the next count would show.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count_calls(session.controller(), "client_hold horn false"), 0u);
  // The predicate accepts whatever comes, so this reads the label as it is now; waiting for
  // "(HELD)" would hide a label that had dropped out in between.
  const auto still = session.wait_for_items([](const Json&) { return true; });
  ASSERT_TRUE(still);
  EXPECT_EQ(GuiSession::item_text(*still, "manual_horn"), "Horn (HELD)");
  ASSERT_TRUE(session.release_pointer());
  EXPECT_TRUE(eventually_called(session.controller(), "client_hold horn false", 1)) << session.program_stderr();
  // Exact totals, where the waits above only need the calls to arrive: a hold sent again during
  // the two seconds would make this 2.
  EXPECT_EQ(count_calls(session.controller(), "client_hold horn true"), 1u);
  EXPECT_EQ(count_calls(session.controller(), "client_hold horn false"), 1u);

  // Held again, then the game pauses: the release goes out while the button is still down.
  items = session.wait_for_items([](const Json& items) { return GuiSession::item_text(items, "manual_horn") == "Horn (Hold)"; });
  ASSERT_TRUE(items);
  ASSERT_TRUE(session.press_on(*items, "manual_horn"));
  ASSERT_TRUE(eventually_called(session.controller(), "client_hold horn true", 2)) << session.program_stderr();
  // Only the state changes, from active to paused. Ready stays true and the game's snapshot is
  // left alone, so the release that follows comes from the pause.
  session.controller().set_status_override(Json{{"assistance", {{"ready", true}, {"state", "paused"}}}});
  EXPECT_TRUE(eventually_called(session.controller(), "client_hold horn false", 2)) << session.program_stderr();
  ASSERT_TRUE(session.release_pointer());
  // Time for a second release to arrive: the pointer goes up after the hold has already ended, and
  // that must add no third false.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_calls(session.controller(), "client_hold horn true"), 2u);
  EXPECT_EQ(count_calls(session.controller(), "client_hold horn false"), 2u);
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

TEST(ControlCenterScreens, AFeatureBoxSendsOneSwitchAndFollowsTheStatus) {
  SKIP_WITHOUT_SCREEN_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();
  auto items = session.wait_for_items([](const Json& items) { return GuiSession::item(items, "nav_features").has_value(); });
  ASSERT_TRUE(items) << session.program_stderr();
  ASSERT_TRUE(session.click(*items, "nav_features"));
  // Read from the controller instead of assumed, so the test works from either state. If it is on,
  // the box must first read "on", the click must send "set_feature gps_drive false", and the box
  // must then read "off".
  const bool was_on = session.controller().live_features().gps_drive;
  // The click waits until the box shows the controller's state, so the switch is known to start
  // from that value.
  items = session.wait_for_items([&](const Json& items) {
    return GuiSession::item_text(items, "feature_gps_drive") == (was_on ? "on" : "off");
  });
  ASSERT_TRUE(items) << session.program_stderr();
  ASSERT_TRUE(session.click(*items, "feature_gps_drive"));
  const std::string call = std::string("set_feature gps_drive ") + (was_on ? "false" : "true");
  EXPECT_TRUE(eventually_called(session.controller(), call, 1)) << session.program_stderr();
  EXPECT_TRUE(session.wait_for_items([&](const Json& items) {
    return GuiSession::item_text(items, "feature_gps_drive") == (was_on ? "off" : "on");
  }));
  // A short wait before the exact count, so that a command sent twice has time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_calls(session.controller(), call), 1u);
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

TEST(ControlCenterScreens, TheGameTheStatusReportsIsTheSelectedTarget) {
  SKIP_WITHOUT_SCREEN_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();
  // The colour of the lit choice, compared as a whole array with what the item reports.
  const Json teal = Json::array({45, 212, 191});
  // Before any status override the automatic choice is the lit one; the change looked for below
  // therefore has a known start.
  auto items = session.wait_for_items([&](const Json& items) {
    const auto game = GuiSession::item(items, "game_auto");
    return game && game->at("colour") == teal;
  });
  ASSERT_TRUE(items) << session.program_stderr();
  // The status names the game "eut2", while the button that must light is called game_ets2, so the
  // mapping between the two names is under test too.
  session.controller().set_status_override(Json{{"session", {{"game", "eut2"}, {"selected_game", "eut2"}}}});
  // Both colours are checked in the same set of items: the new choice lit with the automatic one
  // still teal does not pass.
  items = session.wait_for_items([&](const Json& items) {
    const auto ets2 = GuiSession::item(items, "game_ets2");
    const auto automatic = GuiSession::item(items, "game_auto");
    return ets2 && automatic && ets2->at("colour") == teal && automatic->at("colour") != teal;
  });
  EXPECT_TRUE(items) << session.program_stderr();
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

}  // namespace
}  // namespace drovara::app
