// The control center joined to a controller that really drives: the stand-in game host runs the
// plug-in and the highway world, the headless program hosts the controller, and the window under
// test is a client of it on a virtual display. While the controller steers the route, the path it
// follows is drawn in the Drive screen's preview and in the HUD's route box.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "closed_loop_rig.hpp"
#include "e2e/loop_reading_wait.hpp"
#include "frame_pixels.hpp"
#include "platform/screen_probe.hpp"
#include "support/gui_session.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using namespace std::chrono_literals;
using testing::GuiSession;
using util::Json;

// What the rig sets in this process's environment for the programs it starts; given back after.
constexpr const char* kRigEnvironment[] = {"APPDATA",         "LOCALAPPDATA",         "DROVARA_LOG_DIR",
                                           "TARVOSSA_CONFIG", "TARVOSSA_TUNING",      "TARVOSSA_RIG_METADATA",
                                           "TARVOSSA_SHM",    "TARVOSSA_PORT",        "DROVARA_GAME_BUILDS"};

// The route box of the HUD shown with one chip row: the window is laid out top down, the box
// 164 high and 174 above the chips, 12 in from each side. A box-sized rectangle of the screen.
struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
};
ScreenRect hud_route_box(const GuiSession::ShownWindow& hud) {
  constexpr int kChipRowAndMargin = 34 + 20;
  constexpr int kBoxToChips = 174;
  return ScreenRect{hud.x + 12, hud.y + hud.height - kChipRowAndMargin - kBoxToChips, hud.width - 24, 164};
}

// Teal pixels in the HUD's route box as the screen shows it; the window is looked up again after
// the capture, so a HUD that grew or moved in between is looked at once more.
std::optional<int> hud_route_teal(GuiSession& session) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto before = session.shown_window("Drovara HUD");
    const auto shot = platform::capture_screen();
    const auto after = session.shown_window("Drovara HUD");
    if (!before || !shot || !after) return std::nullopt;
    if (before->x == after->x && before->y == after->y && before->height == after->height) {
      const ScreenRect box = hud_route_box(*after);
      return gui_test::teal_pixels(gui_test::Pixels{shot->rgba, shot->width, shot->height}, box.x, box.y, box.w, box.h);
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Clicks a switch of the Overlay screen and waits until it shows on.
std::optional<Json> switch_on(GuiSession& session, const Json& items, const std::string& id, const std::string& label) {
  if (!session.click(items, id)) return std::nullopt;
  return session.wait_for_items([&](const Json& now) { return GuiSession::item_text(now, id) == "[x] " + label; });
}

TEST(RoutePreviewWhileDriving, TheDriveScreenAndTheHudDrawThePathTheControllerSteers) {
  if (auto missing = GuiSession::missing_tools()) GTEST_SKIP() << *missing;
  drovara::testing::TempDir dir;
  drovara::testing::ScopedEnv given_back;
  for (const char* name : kRigEnvironment) given_back.unset(name);
  tools::LoopGame game;
  game.scenario = std::filesystem::path(DROVARA_SCENARIO_DIR) / "highway.json";
  auto started = tools::ClosedLoopRig::start(
      tools::LoopPrograms{DROVARA_GAME_HOST_PATH, TARVOSSA_PLUGIN_PATH, DROVARA_PROGRAM_PATH}, dir.path() / "loop", game);
  ASSERT_TRUE(started) << started.error().message;
  std::unique_ptr<tools::ClosedLoopRig> rig = std::move(*started);

  GuiSession session(GuiSession::Options{false, false});
  ASSERT_EQ(session.failure(), "");
  // One chip row, and the HUD wholly on the screen, right of the sidebar that is clicked below it.
  {
    std::ofstream prefs(session.folder() / "ui-preferences.json");
    prefs << R"({"overlay_actions": ["horn"], "overlay_x": 700, "overlay_y": 300, "overlay_opacity": 1.0})";
  }
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();

  // Not yet engaged: the game's telemetry shows, no path does.
  auto items = session.wait_for_items(
      [](const Json& now) { return GuiSession::item_text(now, "lane_preview") == "Waiting for a GPS DRIVE path"; });
  ASSERT_TRUE(items) << session.program_stderr();
  auto frame = session.frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(gui_test::teal_pixels(*frame, GuiSession::item(*items, "lane_preview")->at("rect")), 0);

  ASSERT_TRUE(session.click(*items, "nav_overlay"));
  items = session.wait_for_items([](const Json& now) { return GuiSession::item_text(now, "screen_title") == "Overlay"; });
  ASSERT_TRUE(items) << session.program_stderr();
  items = switch_on(session, *items, "route_corridor_switch", "Show Route Corridor");
  ASSERT_TRUE(items) << session.program_stderr();
  items = switch_on(session, *items, "hud_window_switch", "Show HUD Overlay Window");
  ASSERT_TRUE(items) << session.program_stderr();
  const auto waiting_hud = hud_route_teal(session);
  ASSERT_TRUE(waiting_hud) << "the HUD did not show";
  EXPECT_EQ(*waiting_hud, 0) << "the HUD's route box drew a path before there was one";
  ASSERT_TRUE(session.click(*items, "nav_drive"));
  ASSERT_TRUE(session.wait_for_items([](const Json& now) { return GuiSession::item_text(now, "screen_title") == "Drive"; }));

  // Steering the route: the controller's status carries the path ahead.
  ASSERT_TRUE(rig->drive_at(40.0, true));
  tools::LoopReading last;
  ASSERT_TRUE(tools::test::read_loop_until(*rig, last, 120s, [](const tools::LoopReading& r) {
    return r.gps_state == "GPS STEER" && r.speed_kmh > 5.0;
  })) << "gps " << last.gps_state << ", speed " << last.speed_kmh;
  const Json status = rig->controller().status();
  ASSERT_TRUE(status.contains("gps_preview_geometry") && status["gps_preview_geometry"].is_object()) << status.dump();
  ASSERT_GE(status["gps_preview_geometry"]["points"].size(), 2u);

  // A route line, tens of pixels long, in the Drive screen's canvas under its 3D title...
  int drive_teal = 0;
  items = session.wait_for_items([&](const Json& now) {
    if (GuiSession::item_text(now, "lane_preview") != "3D Route Projection") return false;
    const auto shown = session.frame();
    drive_teal = shown ? gui_test::teal_pixels(*shown, GuiSession::item(now, "lane_preview")->at("rect")) : 0;
    return drive_teal >= 40;
  });
  EXPECT_TRUE(items) << "teal pixels in the preview: " << drive_teal << "; " << session.program_stderr();

  // ...and in the HUD's route box.
  int hud_teal = 0;
  for (int attempt = 0; attempt < 100 && hud_teal < 40; ++attempt) {
    hud_teal = hud_route_teal(session).value_or(0);
    if (hud_teal < 40) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(hud_teal, 40) << session.program_stderr();
  EXPECT_TRUE(last.engaged);
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
  rig->stop();
}

}  // namespace
}  // namespace drovara::app
