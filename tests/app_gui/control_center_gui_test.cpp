// The built program's control center window on a virtual X display: what it draws, what a click
// reaches, and how it ends. Few tests, each a whole session, because each costs seconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/control_center/lane_preview.hpp"
#include "app/control_center/status_header.hpp"
#include "app/control_center/theme.hpp"
#include "platform/hotkeys.hpp"
#include "platform/process.hpp"
#include "service/line_socket.hpp"
#include "controller_calls.hpp"
#include "frame_pixels.hpp"
#include "support/gui_session.hpp"

namespace drovara::app {
namespace {

using gui_test::count_calls;
using gui_test::eventually_called;
using gui_test::has_call;
using gui_test::tealish;
using testing::GuiSession;
using util::Json;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and the test would go on. The do-while makes it one statement that takes a
// semicolon.
#define SKIP_WITHOUT_DISPLAY_TOOLS()                                              \
  do {                                                                            \
    if (auto missing = GuiSession::missing_tools()) GTEST_SKIP() << *missing;     \
  } while (0)

// Does no clamping of its own, so callers pass coordinates inside the image; the searching helpers
// further down limit theirs first.
Rgb pixel(const util::RgbaImage& image, int x, int y) { return gui_test::Pixels{image.pixels, image.width, image.height}.at(x, y); }

TEST(ControlCenterWindow, OpensThemedShowsThePolledStateAndTelemetryAndAClickReachesTheController) {
  SKIP_WITHOUT_DISPLAY_TOOLS();
  GuiSession session;
  // An empty text means the session was set up; anything else is the reason it was not, and gtest
  // prints it.
  ASSERT_EQ(session.failure(), "");
  session.controller().set_engaged(true);
  // Arranged before the program starts, so the first disengage that arrives is already refused.
  session.controller().refuse("disengage", "controller busy");
  // The headline shows the speed only while the controls are available.
  session.controller().set_status_override(Json{{"assistance", {{"ready", true}, {"state", "active"}}}});
  shm::TelemetrySnapshot telemetry{};
  telemetry.game_id = "eut2";
  telemetry.session_id = session.game().session_id();
  // This test process plays the game, so it gives its own process id.
  telemetry.game_process_id = platform::current_process_id();
  telemetry.telemetry_active = 1;
  telemetry.speed_ms = 10.0f;  // 36 km/h
  session.game().set_snapshot(telemetry);
  session.game().publish();
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();

  // The badge comes from the polled status and the speed from shared memory, and they may arrive
  // in different frames. Waiting for both in one set of items avoids checking a half-filled
  // window.
  auto items = session.wait_for_items(
      [](const Json& items) {
        return GuiSession::item_text(items, "state_badge") == "ENGAGED" &&
               GuiSession::item_text(items, "speed") == "36 km/h";
      });
  ASSERT_TRUE(items) << session.program_stderr();
  EXPECT_EQ(GuiSession::item_text(*items, "engage_button"), "Disengage");
  EXPECT_EQ(GuiSession::item(*items, "state_badge")->at("colour"), Json::array({45, 212, 191}));

  const auto frame = session.frame();
  ASSERT_TRUE(frame);
  const Theme& theme = control_center_theme();
  // The three samples sit in margins that no widget covers. If a layout change puts something
  // there, these fail although the theme is unchanged.
  EXPECT_EQ(pixel(*frame, frame->width - 8, 30), theme.top_bar_fill);
  EXPECT_EQ(pixel(*frame, 100, frame->height - 6), theme.sidebar_fill);  // below the release button
  EXPECT_EQ(pixel(*frame, frame->width - 8, frame->height - 30), theme.screen_fill);  // right of the cards

  // A disengage is never refused by the window: it reaches the controller, whose own refusal
  // comes back as an error line.
  ASSERT_TRUE(session.click(*items, "engage_button"));
  // The call is recorded even though the controller refuses it, which is what separates "the
  // window blocked it" from "the controller said no".
  EXPECT_TRUE(eventually_called(session.controller(), "disengage", 1)) << session.program_stderr();
  // The event log's tail is on the Installer & Logs screen.
  ASSERT_TRUE(session.click(*items, "nav_installer_logs"));
  // Navigation and the error's trip back both take time, so this waits for the text instead of
  // reading the next frame.
  items = session.wait_for_items([](const Json& items) {
    return GuiSession::item_text(items, "event_log_0") == "error: controller busy";
  });
  EXPECT_TRUE(items) << session.program_stderr();
  EXPECT_TRUE(has_call(session.controller(), "disengage"));
  // Ending normally is part of each session here: a crash or a forced end during shutdown would
  // show as a non-zero exit status.
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

TEST(ControlCenterWindow, ClosingAHostingWindowJoinsEveryThreadAndFreesThePort) {
  SKIP_WITHOUT_DISPLAY_TOOLS();
  GuiSession session(GuiSession::Options{false});
  ASSERT_EQ(session.failure(), "");
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();
  ASSERT_TRUE(session.wait_for_items([](const Json& items) { return GuiSession::item(items, "state_badge").has_value(); }))
      << session.program_stderr();
  // The HUD thread's window exists from the start, hidden until the user shows it.
  std::string hud;
  // The HUD's window is made by its own thread and may come after the first items. Up to 100 tries
  // with 50 ms between them allow about 5 s, plus the time of the searches.
  for (int i = 0; i < 100 && hud.empty(); ++i) {
    if (!session.run_xdotool({"search", "--name", "Drovara HUD"}, &hud)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Not an ASSERT, so the shutdown below is still checked when the HUD window was not found.
  EXPECT_FALSE(hud.empty());
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
  // Binding gives a listener only when nothing holds the port any longer, so this must come after
  // the program has ended.
  EXPECT_EQ(service::LoopbackListener::bind(session.port()).kind, service::LoopbackListener::Kind::listener);
  // Joined with the program's other threads, the HUD's window is gone with its thread.
  EXPECT_FALSE(session.run_xdotool({"search", "--name", "Drovara HUD"}));
  // Read after the exit, when the program can write no more to it. The line shows the threads were
  // joined and not merely cut off with the process.
  const std::string log = testing::read_file(session.log_dir() / "drovara-app.log");
  EXPECT_NE(log.find("control center threads joined"), std::string::npos) << log;
}

}  // namespace
}  // namespace drovara::app

namespace drovara::app {
namespace {

TEST(ControlCenterWindow, OverlayInTheTopBarShowsTheHudAndASecondClickHidesIt) {
  SKIP_WITHOUT_DISPLAY_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();
  auto items = session.wait_for_items([](const Json& items) { return GuiSession::item_text(items, "hud_button") == "Overlay"; });
  ASSERT_TRUE(items) << session.program_stderr();
  // A plain name search would also find the hidden HUD window, which exists from the start.
  // --onlyvisible limits the search to mapped windows, so a hit means the HUD was really shown.
  const auto hud_shown = [&] {
    std::string found;
    for (int i = 0; i < 100; ++i) {
      if (session.run_xdotool({"search", "--onlyvisible", "--name", "Drovara HUD"}, &found) && !found.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(session.click(*items, "hud_button"));
  // The label changes in the control center's own window, while the HUD is shown by another
  // thread, so the two are waited for separately.
  items = session.wait_for_items([](const Json& items) { return GuiSession::item_text(items, "hud_button") == "Overlay ON"; });
  ASSERT_TRUE(items) << session.program_stderr();
  EXPECT_TRUE(hud_shown()) << session.program_stderr();

  ASSERT_TRUE(session.click(*items, "hud_button"));
  ASSERT_TRUE(session.wait_for_items([](const Json& items) { return GuiSession::item_text(items, "hud_button") == "Overlay"; }));
  bool hidden = false;
  for (int i = 0; i < 100 && !hidden; ++i) {
    // xdotool's search fails when nothing matches, so a failed search is the sign of a hidden HUD.
    // Hiding takes a moment too, hence the retries.
    hidden = !session.run_xdotool({"search", "--onlyvisible", "--name", "Drovara HUD"});
    if (!hidden) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(hidden);
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

TEST(ControlCenterWindow, GlobalHotkeysActWhileAnotherWindowHasTheFocusAndFollowTheSettings) {
  if (auto missing = GuiSession::missing_tools()) GTEST_SKIP() << *missing;
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();
  ASSERT_TRUE(session.wait_for_items([](const Json& items) { return GuiSession::item(items, "state_badge").has_value(); }))
      << session.program_stderr();

  // The keys go to another window, so the press can reach the program only through its global
  // hotkeys and not as ordinary keyboard input.
  ASSERT_TRUE(session.press_keys_elsewhere("ctrl+alt+r"));
  EXPECT_TRUE(eventually_called(session.controller(), "release", 1)) << session.program_stderr();
  ASSERT_TRUE(session.press_keys_elsewhere("ctrl+alt+l"));
  EXPECT_TRUE(eventually_called(session.controller(), "toggle_feature speed_limiter", 1)) << session.program_stderr();

  // A new text in the polled settings takes over: the old combination goes quiet. Both are
  // pressed in this order, so once the new one has acted the old one had its chance.
  ASSERT_TRUE(session.controller().update_settings(Json{{"hotkey_limiter", "ctrl+alt+k"}}, false));
  // Taken after the first limiter press was seen, so the loop below can recognise a further call
  // by the count going past this one.
  const std::size_t before = count_calls(session.controller(), "toggle_feature speed_limiter");
  // The program learns of the new combination by polling, so early presses may go nowhere. The
  // press is repeated until one counts.
  bool rebound = false;
  for (int attempt = 0; attempt < 50 && !rebound; ++attempt) {
    ASSERT_TRUE(session.press_keys_elsewhere("ctrl+alt+k"));
    rebound = eventually_called(session.controller(), "toggle_feature speed_limiter", before + 1);
  }
  ASSERT_TRUE(rebound) << session.program_stderr();
  // Counted afresh: several presses of the new combination may have got through by now, so before
  // + 1 cannot be relied on.
  const std::size_t after_new = count_calls(session.controller(), "toggle_feature speed_limiter");
  // If the old combination still worked, this pair would add two calls and the total would end at
  // after_new + 2.
  ASSERT_TRUE(session.press_keys_elsewhere("ctrl+alt+l"));
  ASSERT_TRUE(session.press_keys_elsewhere("ctrl+alt+k"));
  EXPECT_TRUE(eventually_called(session.controller(), "toggle_feature speed_limiter", after_new + 1));
  // The wait above returns as soon as the count is reached, so a surplus call could still be on
  // its way. The pause lets it land before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the worker runs one at a time
  EXPECT_EQ(count_calls(session.controller(), "toggle_feature speed_limiter"), after_new + 1);
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

// One teal pixel is enough: the question is whether the button carries the selection colour at
// all, not how much of it.
bool region_shows_teal(const util::RgbaImage& image, const Json& rect) { return gui_test::teal_pixels(image, rect) > 0; }

TEST(ControlCenterWindow, EachSidebarButtonOpensItsScreenAndTheSelectedOneShowsTeal) {
  if (auto missing = GuiSession::missing_tools()) GTEST_SKIP() << *missing;
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();
  // Drive is the screen shown at start, without any click.
  auto items = session.wait_for_items(
      [](const Json& items) { return GuiSession::item_text(items, "screen_title") == "Drive"; });
  ASSERT_TRUE(items) << session.program_stderr();
  EXPECT_EQ(GuiSession::item_text(*items, "version"), "Native C++ v2.0.0.0");
  EXPECT_EQ(GuiSession::item_text(*items, "nav_drive"), ">  Drive");
  EXPECT_EQ(GuiSession::item_text(*items, "card_no_link"), "No shared memory");
  // Without telemetry the header and the preview wait for it.
  EXPECT_EQ(GuiSession::item_text(*items, "speed"), "--");
  EXPECT_EQ(GuiSession::item_text(*items, "vehicle_line"), "Waiting for telemetry bridge...");
  EXPECT_EQ(GuiSession::item_text(*items, "state_badge"), "WAITING");
  EXPECT_EQ(GuiSession::item_text(*items, "lane_preview"), "Waiting for telemetry");
  EXPECT_EQ(GuiSession::item_text(*items, "screen_subtitle"), "Speed policy, obstacle scan & manual controls");
  // Drive comes last because it is already open at the start. In this order each click changes the
  // screen, so none of the waits can be satisfied by the screen before it.
  const std::pair<const char*, const char*> screens[] = {{"nav_features", "Features"},
                                                        {"nav_settings", "Settings"},
                                                        {"nav_overlay", "Overlay"},
                                                        {"nav_installer_logs", "Installer & Logs"},
                                                        {"nav_drive", "Drive"}};
  for (const auto& [id, title] : screens) {
    ASSERT_TRUE(session.click(*items, id)) << id;
    // The init-captures copy `id` and `title`, since C++17 does not let a lambda capture
    // structured bindings directly.
    items = session.wait_for_items([&, id = id, title = title](const Json& items) {
      // Both the title and the ">  " mark on the button must have changed. A frame with one of
      // them alone would make the colour check below unreliable.
      return GuiSession::item_text(items, "screen_title") == title &&
             GuiSession::item_text(items, id) == std::string(">  ") + title;
    });
    ASSERT_TRUE(items) << id << session.program_stderr();
    const auto frame = session.frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(region_shows_teal(*frame, GuiSession::item(*items, id)->at("rect"))) << id;
    // Compares with a button that is not selected: Features while Drive is open, Drive otherwise.
    // Without this, teal drawn on all the buttons would pass.
    const char* other = std::string(id) == "nav_drive" ? "nav_features" : "nav_drive";
    EXPECT_FALSE(region_shows_teal(*frame, GuiSession::item(*items, other)->at("rect"))) << other;
  }
  // The release button is the release-all action.
  ASSERT_TRUE(session.click(*items, "release_all_button"));
  // This is the sidebar's release button; the top bar has its own, with another id, which the
  // smallest-size test clicks.
  EXPECT_TRUE(eventually_called(session.controller(), "release", 1)) << session.program_stderr();
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

}  // namespace
}  // namespace drovara::app

namespace drovara::app {
namespace {

// The next message of this thread's queue through `hotkeys`; a quit posted after 10 s bounds
// the wait when no press arrives.
platform::ThreadMessage next_hotkey_message(platform::GlobalHotkeys& hotkeys, platform::ThreadMessageQueue& queue) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The queue belongs to the calling thread, so that thread has to do the blocking wait and the
  // guard watches the time. It takes the thread id by value and posts to it if `done` is not set
  // within 10 s.
  std::thread guard([&, id = queue.thread_id()] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
      platform::post_thread_message(id, platform::kMsgQuit);
    }
  });
  // A timeout returns the guard's quit message, which then fails the caller's comparison instead
  // of hanging the test.
  const platform::ThreadMessage m = hotkeys.next_message(queue);
  {
    // Set under the mutex. Otherwise the guard could check `done`, miss the notification before it
    // starts waiting, and hold up the join for the full 10 s.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();
  return m;
}

TEST(X11Hotkeys, GrabsTheRootWindowReportsPressesWithLockKeysOnAndRefusesACombinationOwnedElsewhere) {
  if (auto missing = GuiSession::missing_tools()) GTEST_SKIP() << *missing;
  GuiSession session;  // the display
  ASSERT_EQ(session.failure(), "");
  platform::ThreadMessageQueue queue;
  // Two separate openings stand for two programs: X key grabs belong to a client connection, so
  // the second can collide with the first inside one process.
  auto first = platform::open_system_hotkeys();
  auto second = platform::open_system_hotkeys();
  ASSERT_TRUE(first && second);
  constexpr std::uint32_t kCtrlAlt = platform::kHotkeyModControl | platform::kHotkeyModAlt;
  // The 2 is the id that comes back in the press message; the refusal below concerns the key
  // combination, not this number.
  ASSERT_TRUE(first->register_hotkey(2, kCtrlAlt | platform::kHotkeyModNoRepeat, 'R'));
  // The other connection's grab fails with BadAccess: refused, and this process lives on.
  EXPECT_FALSE(second->register_hotkey(2, kCtrlAlt | platform::kHotkeyModNoRepeat, 'R'));
  // A different key still works on the same connection, so the refused grab has not left it
  // unusable.
  EXPECT_TRUE(second->register_hotkey(3, kCtrlAlt | platform::kHotkeyModNoRepeat, 'L'));
  EXPECT_FALSE(first->register_hotkey(4, kCtrlAlt, 0x07));  // no key of that code

  ASSERT_TRUE(session.press_keys_elsewhere("ctrl+alt+r"));
  // The message must carry id 2, the one given at registration, which is how the receiver tells
  // its hotkeys apart.
  EXPECT_EQ(next_hotkey_message(*first, queue), (platform::ThreadMessage{platform::kMsgHotkey, 2, 0}));
  // NumLock on: the grab's variants still match.
  ASSERT_TRUE(session.press_keys_elsewhere("Num_Lock"));
  // An X grab matches the exact modifier state, and NumLock is a modifier. A grab for Ctrl+Alt
  // alone would miss this press, so the lock-key variants must be grabbed as well.
  ASSERT_TRUE(session.press_keys_elsewhere("ctrl+alt+r"));
  EXPECT_EQ(next_hotkey_message(*first, queue), (platform::ThreadMessage{platform::kMsgHotkey, 2, 0}));
  ASSERT_TRUE(session.press_keys_elsewhere("Num_Lock"));
  // A queued message wakes the wait as well.
  ASSERT_TRUE(platform::post_thread_message(queue.thread_id(), platform::kMsgRebindHotkeys));
  // The posted message was queued before the wait began, so this also shows that a waiting message
  // is not passed over in favour of key presses.
  EXPECT_EQ(next_hotkey_message(*first, queue).message, platform::kMsgRebindHotkeys);
  // Once the first lets go, the second may have the combination.
  first->unregister_hotkey(2);
  // Succeeds only if unregistering released the grab at the X server, not just the entry on the
  // first side.
  EXPECT_TRUE(second->register_hotkey(2, kCtrlAlt | platform::kHotkeyModNoRepeat, 'R'));
}

}  // namespace
}  // namespace drovara::app

namespace drovara::app {
namespace {

// A pixel within `tolerance` of `colour` in the item's rectangle.
bool region_holds(const util::RgbaImage& image, const Json& rect, Rgb colour, int tolerance) {
  // The rectangle is [x, y, width, height] in fractional pixels; the casts cut off the fraction,
  // so the searched area may differ from the drawn one by a pixel at the edges.
  const int x0 = static_cast<int>(rect.at(0).get<double>()), y0 = static_cast<int>(rect.at(1).get<double>());
  const int w = static_cast<int>(rect.at(2).get<double>()), h = static_cast<int>(rect.at(3).get<double>());
  // Limited to the image, so an item that sticks out of the window is searched just where it is
  // visible. One wholly outside gives no turns and so false.
  for (int y = std::max(y0, 0); y < std::min(y0 + h, image.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x0 + w, image.width); ++x) {
      const Rgb p = pixel(image, x, y);
      // The tolerance holds for each channel by itself. With 12, a channel of 45 accepts 33 to 57,
      // which leaves room for the blending at the edges of letters.
      if (std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
          std::abs(p.b - colour.b) <= tolerance) {
        return true;
      }
    }
  }
  return false;
}

// Teal within a pixel of the point: the route line is 2.5 wide, the exit markers 4 in radius.
bool teal_near(const util::RgbaImage& image, const ScreenPoint& p) {
  // Rounds to the nearest pixel and then looks at the 3 by 3 block around it, because a projected
  // point rarely falls on a pixel's centre.
  const int cx = static_cast<int>(std::lround(p.x)), cy = static_cast<int>(std::lround(p.y));
  for (int y = cy - 1; y <= cy + 1; ++y) {
    for (int x = cx - 1; x <= cx + 1; ++x) {
      // The bounds come first in the condition, so pixel() is not called for a point outside the
      // image.
      if (x >= 0 && y >= 0 && x < image.width && y < image.height && tealish(pixel(image, x, y))) return true;
    }
  }
  return false;
}

// A moving truck with round figures on screen: 27.7778 m/s is 100 km/h, the 25 m/s limit is 90
// km/h, and 1400.4 rpm shows as 1400. The preview test places its route relative to the position
// given here.
shm::TelemetrySnapshot ready_truck(GuiSession& session) {
  shm::TelemetrySnapshot telemetry{};
  telemetry.game_id = "eut2";
  telemetry.session_id = session.game().session_id();
  telemetry.game_process_id = platform::current_process_id();
  telemetry.telemetry_active = 1;
  telemetry.speed_ms = 27.7778f;
  telemetry.nav_speed_limit_ms = 25.0f;
  telemetry.gear_displayed = 12;
  telemetry.engine_rpm = 1400.4f;
  telemetry.pos_x = 500;
  telemetry.pos_z = -300;
  return telemetry;
}

// Makes the controls available, which the headline needs to show the speed; the tests that use it
// add or keep members as they need.
const Json kReadyAssistance{{"assistance", {{"ready", true}, {"state", "active"}}}};

TEST(ControlCenterWindow, TheHeaderShowsTheTelemetryAndTheBadgeFollowsEngagementIncludingAnUnknownState) {
  SKIP_WITHOUT_DISPLAY_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  session.controller().set_status_override(kReadyAssistance);
  const shm::TelemetrySnapshot telemetry = ready_truck(session);
  session.game().set_snapshot(telemetry);
  session.game().publish();
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();

  Json status = session.controller().status();
  // Builds the expected texts with the function the app provides for its header, from the same
  // telemetry and the controller's own status.
  const StatusHeaderView expected = status_header_view(telemetry, status, "metric", true);
  // Ties the computed text to a literal. Without it, a mistake inside status_header_view could
  // agree with itself on both sides.
  ASSERT_EQ(expected.speed_text, "100 km/h");
  auto items = session.wait_for_items([&](const Json& items) {
    return GuiSession::item_text(items, "state_badge") == "READY" &&
           GuiSession::item_text(items, "speed") == expected.speed_text;
  });
  ASSERT_TRUE(items) << session.program_stderr();
  EXPECT_EQ(GuiSession::item_text(*items, "vehicle_line"), expected.vehicle_line);
  EXPECT_EQ(GuiSession::item_text(*items, "vehicle_line"), "Limit 90 km/h \u00b7 Gear 12 \u00b7 1400 rpm");
  EXPECT_EQ(GuiSession::item_text(*items, "engage_button"), "Engage");
  EXPECT_TRUE(GuiSession::item(*items, "engage_button")->at("enabled").get<bool>());
  auto frame = session.frame();
  ASSERT_TRUE(frame);
  // The items carry the colour as recorded, the frame what was really painted; looking for it in
  // the pixels covers the drawing as well.
  EXPECT_TRUE(region_holds(*frame, GuiSession::item(*items, "state_badge")->at("rect"), palette::kNearWhite, 12));
  EXPECT_TRUE(region_holds(*frame, GuiSession::item(*items, "speed")->at("rect"), palette::kBrightTeal, 12));

  ASSERT_TRUE(session.click(*items, "engage_button"));
  EXPECT_TRUE(eventually_called(session.controller(), "engage", 1)) << session.program_stderr();

  // The engaged state is set here and not left to the click, so the badge is tested on the polled
  // status alone.
  session.controller().set_engaged(true);
  items = session.wait_for_items([](const Json& items) {
    return GuiSession::item_text(items, "state_badge") == "ENGAGED" &&
           GuiSession::item_text(items, "engage_button") == "Disengage";
  });
  ASSERT_TRUE(items) << session.program_stderr();
  EXPECT_EQ(GuiSession::item(*items, "state_badge")->at("colour"), Json::array({45, 212, 191}));
  frame = session.frame();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(region_holds(*frame, GuiSession::item(*items, "state_badge")->at("rect"), palette::kBrightTeal, 12));

  // The controller stops answering: the state is not known, and the disengage stays offered.
  session.stop_host();
  items = session.wait_for_items([](const Json& items) {
    return GuiSession::item_text(items, "state_badge") == "UNKNOWN";
  });
  ASSERT_TRUE(items) << session.program_stderr();
  // The unknown state has a colour of its own, neither the engaged teal nor the near-white of
  // READY.
  EXPECT_EQ(GuiSession::item(*items, "state_badge")->at("colour"), Json::array({245, 158, 11}));
  EXPECT_EQ(GuiSession::item_text(*items, "engage_button"), "Disengage");
  // With the state unknown the truck may still be engaged, so the button has to remain usable and
  // must not fall back to "Engage".
  EXPECT_TRUE(GuiSession::item(*items, "engage_button")->at("enabled").get<bool>());
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

// At the smallest window the control center allows, every top-bar button lies inside the window
// and a click on each reaches what it is for: the header gives up its room, not the buttons.
TEST(ControlCenterWindow, AtTheSmallestSizeEveryTopBarButtonIsVisibleAndClickable) {
  SKIP_WITHOUT_DISPLAY_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  session.controller().set_status_override(kReadyAssistance);
  shm::TelemetrySnapshot telemetry = ready_truck(session);
  // Long vehicle names make the header want more room than it can have, which is the case where it
  // could push into the buttons.
  telemetry.truck_brand = "Scania";
  telemetry.truck_name = "S 730 Highline with a long name";
  session.game().set_snapshot(telemetry);
  session.game().publish();
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();
  ASSERT_TRUE(session.wait_for_items([](const Json& items) { return GuiSession::item(items, "engage_button").has_value(); }))
      << session.program_stderr();

  // One xdotool call does both steps: the search fills its window stack and %@ passes all the
  // matches on to windowsize.
  ASSERT_TRUE(session.run_xdotool({"search", "--name", "Drovara", "windowsize", "%@", "860", "600"}));
  // Listed from right to left, the order in which the top bar builds them; the check of the row
  // below depends on it.
  const std::vector<std::string> ids = {"pin_button",         "hud_button",          "mark_incident_button",
                                        "self_improve_button", "top_release_button", "speed_assist_button",
                                        "engage_button"};
  const auto inside = [&](const Json& items) {
    for (const std::string& id : ids) {
      const auto button = GuiSession::item(items, id);
      if (!button) return false;
      const Json& rect = button->at("rect");
      // Compares left and right edges with the 860 pixel width; height plays no part, as the
      // buttons share one row.
      if (rect.at(0).get<double>() < 0 || rect.at(0).get<double>() + rect.at(2).get<double>() > 860) return false;
    }
    return true;
  };
  auto items = session.wait_for_items([&](const Json& items) {
    const auto frame = session.frame();
    // Items may still describe the window before the resize. Asking for an 860 wide frame together
    // with buttons that fit keeps stale positions from being accepted.
    return frame && frame->width == 860 && inside(items);
  });
  ASSERT_TRUE(items) << session.program_stderr();
  // The seven in a row, none over another, right of everything the header drew.
  double last_right = 0;
  // Walks the ids backwards, so from left to right. Each left edge must be at or past the previous
  // right edge; touching is allowed, overlapping is not.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const Json rect = GuiSession::item(*items, *it)->at("rect");
    EXPECT_GE(rect.at(0).get<double>(), last_right) << *it;
    last_right = rect.at(0).get<double>() + rect.at(2).get<double>();
  }
  const Json badge = GuiSession::item(*items, "state_badge")->at("rect");
  // The engage button is the leftmost of the seven, so a badge that ends before it stays clear of
  // the others too.
  EXPECT_LE(badge.at(0).get<double>() + badge.at(2).get<double>(),
            GuiSession::item(*items, "engage_button")->at("rect").at(0).get<double>());

  // A call that begins with `prefix`, or with the other prefix after "|".
  const auto called_like = [&](const std::string& prefixes) {
    // "speed_assist|set_feature speed_control" has its bar at index 12 and splits into
    // "speed_assist" and "set_feature speed_control". Without a bar both halves are the whole
    // text, so the second comparison merely repeats the first.
    const auto bar = prefixes.find('|');
    const std::string first = prefixes.substr(0, bar);
    const std::string second = bar == std::string::npos ? first : prefixes.substr(bar + 1);
    // At most 500 rounds of 20 ms, about 10 s. Matching from the start of the call matters:
    // "engage" must not be satisfied by "disengage".
    for (int i = 0; i < 500; ++i) {
      for (const std::string& call : session.controller().calls())
        if (call.rfind(first, 0) == 0 || call.rfind(second, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // Pinning and the HUD are judged by their new labels, because their effect is on windows and not
  // a call to the controller.
  ASSERT_TRUE(session.click(*items, "pin_button"));
  EXPECT_TRUE(session.wait_for_items([](const Json& items) { return GuiSession::item_text(items, "pin_button") == "Pinned"; }));
  ASSERT_TRUE(session.click(*items, "hud_button"));
  EXPECT_TRUE(session.wait_for_items([](const Json& items) { return GuiSession::item_text(items, "hud_button") == "Overlay ON"; }));
  for (const auto& [id, call] : std::vector<std::pair<std::string, std::string>>{
           {"mark_incident_button", "mark_problem"},
           {"self_improve_button", "set_self_improve"},
           {"top_release_button", "release"},
           // Speed assist switches speed control off when it is on, else asks for the assist.
           {"speed_assist_button", "speed_assist|set_feature speed_control"},
           {"engage_button", "engage"}}) {
    // Accepts the first items it gets, to have current rectangles: the clicks before may have
    // changed a label and with it the positions of the buttons to its left.
    items = session.wait_for_items([](const Json&) { return true; });
    ASSERT_TRUE(items);
    ASSERT_TRUE(session.click(*items, id)) << id;
    EXPECT_TRUE(called_like(call)) << id << ": " << session.program_stderr();
  }
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

TEST(ControlCenterWindow, ThePreviewDrawsTheRouteAtItsProjectedPointsIn3dAndAfterTheToggleIn2d) {
  SKIP_WITHOUT_DISPLAY_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  const shm::TelemetrySnapshot telemetry = ready_truck(session);
  // Ahead of the truck (heading 0 faces −z), drifting right, and an exit on the way.
  const std::vector<overlay::Point2> route{{500, -305}, {501, -312}, {503, -322}, {506, -336}};
  Json points = Json::array();
  for (const auto& p : route) points.push_back(Json::array({p[0], p[1]}));
  Json members = kReadyAssistance;
  // Extends a copy of the shared members, so the other tests keep seeing them without a route.
  members["gps_preview_geometry"] = Json{{"points", points}, {"exits", Json::array({Json::array({503, -322})})}};
  session.controller().set_status_override(members);
  session.game().set_snapshot(telemetry);
  session.game().publish();
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();

  // The program starts in the 3D view, so that turn has to come first; the click at its end leads
  // to the 2D turn.
  for (const bool projection_3d : {true, false}) {
    const char* title = projection_3d ? "3D Route Projection" : "2D Lane Preview";
    // The canvas title and the toggle's label must both show the expected view, otherwise the
    // screenshot could still hold the previous projection.
    auto items = session.wait_for_items([&](const Json& items) {
      return GuiSession::item_text(items, "lane_preview") == title &&
             GuiSession::item_text(items, "view_toggle") == (projection_3d ? "3D View" : "2D View");
    });
    ASSERT_TRUE(items) << title << session.program_stderr();
    const Json rect = GuiSession::item(*items, "lane_preview")->at("rect");
    const double x = rect.at(0).get<double>(), y = rect.at(1).get<double>();
    // Rounded to whole pixels in the way the preview's canvas is, since a shifted canvas would
    // shift the projected points too.
    const CanvasRect canvas =
        whole_pixel_rect(x, y, x + rect.at(2).get<double>(), y + rect.at(3).get<double>());
    const auto projected = project_route_points(route, truck_pose(telemetry), projection_3d, canvas);
    // Each point must have survived the projection; with one dropped, the loop below would quietly
    // test fewer points than the route has.
    ASSERT_EQ(projected.size(), route.size());
    const auto frame = session.frame();
    ASSERT_TRUE(frame);
    for (const ScreenPoint& p : projected) EXPECT_TRUE(teal_near(*frame, p)) << title << " " << p.x << "," << p.y;
    // The exit is projected with its own camera height, so in the 3D view it need not fall on the
    // route point of the same coordinates.
    const auto exit = project_route_point({503, -322}, truck_pose(telemetry), projection_3d, canvas, kExitCameraHeight);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(teal_near(*frame, *exit)) << title;
    // Off the route, the canvas is its dark fill.
    EXPECT_FALSE(teal_near(*frame, ScreenPoint{x + 12, y + rect.at(3).get<double>() - 12})) << title;
    if (projection_3d) {
      // Clicked in the first turn alone; a second click would bring back the 3D view, which no
      // later step expects.
      ASSERT_TRUE(session.click(*items, "view_toggle"));
    }
  }
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

}  // namespace
}  // namespace drovara::app
