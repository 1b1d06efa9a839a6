// The Installer & Logs and Overlay screens of the built program on a virtual X display: a folder
// typed into the manual install row gets the plug-in, and a ticked chip box reaches
// ui-preferences.json.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/built_plugin.hpp"
#include "app/install_layout.hpp"
#include "app/plugin_installer.hpp"
#include "support/gui_session.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

namespace fs = std::filesystem;
using testing::GuiSession;
using util::Json;

// Follows one row from missing to ok. Each wait returns a new item list, and the next click or
// typing is given that list rather than an older one.
TEST(ControlCenterScreens, AFolderTypedIntoTheManualRowGetsThePluginAndItsRowTurnsOk) {
  // The skip returns from the test here, before a GuiSession is built on a machine lacking its
  // tools.
  if (auto missing = GuiSession::missing_tools()) GTEST_SKIP() << *missing;
  const fs::path built(installer::built_plugin_output());
  if (built.empty() || installer::built_plugin_sha256().empty()) GTEST_SKIP() << "this build has no game plug-in";
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  // A fake Euro Truck Simulator 2: its binary folder with the game's executable.
  const fs::path game = session.folder() / "games" / "ets2";
  testing::write_file(installer::game_bin_dir(game) / installer::kGames[0].executable, "game");
  // The variables are set before start_program because a child process takes its environment at
  // launch. HOME points inside the session folder and ATS_GAME_DIR is cleared, so the values of
  // whoever runs the test don't reach the program.
  testing::ScopedEnv env;
  env.set("ETS2_GAME_DIR", game.string());
  env.set("TARVOSSA_DLL", built.string());
  env.set("HOME", (session.folder() / "home").string());
  env.unset("ATS_GAME_DIR");
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();

  auto items = session.wait_for_items([](const Json& items) { return GuiSession::item(items, "nav_installer_logs").has_value(); });
  ASSERT_TRUE(items) << session.program_stderr();
  ASSERT_TRUE(session.click(*items, "nav_installer_logs"));
  // Seeing "missing" first gives the later "ok" its meaning: the row changed during this test.
  items = session.wait_for_items([](const Json& items) {
    return GuiSession::item_text(items, "install_status_0") == "missing" &&
           GuiSession::item(items, "manual_install_path").has_value();
  });
  ASSERT_TRUE(items) << session.program_stderr();
  EXPECT_EQ(GuiSession::item_text(*items, "install_repair_0"), "Install / Repair");

  // Two spaces go before the path and one after it, so the install must also cope with blanks
  // around a typed folder.
  items = session.type_into(*items, "manual_install_path", "  " + game.string() + " ");
  ASSERT_TRUE(items) << session.program_stderr();
  ASSERT_TRUE(session.click(*items, "install_to_folder"));
  // Message and row status have to match in the same item list; one without the other keeps the
  // wait going.
  items = session.wait_for_items([](const Json& items) {
    return GuiSession::item_text(items, "install_message") == "[ok] Game bridge is installed and verified" &&
           GuiSession::item_text(items, "install_status_0") == "ok";
  });
  ASSERT_TRUE(items) << session.program_stderr();
  // Looks at the disk itself, independently of what the screen reports.
  EXPECT_TRUE(fs::is_regular_file(installer::plugin_dll_path(game)));
  EXPECT_FALSE(GuiSession::item(*items, "install_repair_0").has_value());
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

TEST(ControlCenterScreens, ATickedChipBoxIsSavedAtTheEndOfTheList) {
  if (auto missing = GuiSession::missing_tools()) GTEST_SKIP() << *missing;
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  ASSERT_TRUE(session.start_program(DROVARA_PROGRAM_PATH)) << session.failure();
  auto items = session.wait_for_items([](const Json& items) { return GuiSession::item(items, "nav_overlay").has_value(); });
  ASSERT_TRUE(items) << session.program_stderr();
  ASSERT_TRUE(session.click(*items, "nav_overlay"));
  // The label carries the state. Waiting for "[ ]" makes sure that the single click ticks the box
  // instead of clearing it.
  items = session.wait_for_items([](const Json& items) {
    return GuiSession::item_text(items, "chip_camera_5") == "[ ] Hood camera (Camera)";
  });
  ASSERT_TRUE(items) << session.program_stderr();
  ASSERT_TRUE(session.click(*items, "chip_camera_5"));
  ASSERT_TRUE(session.wait_for_items([](const Json& items) {
    return GuiSession::item_text(items, "chip_camera_5") == "[x] Hood camera (Camera)";
  })) << session.program_stderr();

  // Beside config.json, in the order the chips were picked.
  const fs::path file = session.folder() / "ui-preferences.json";
  Json actions;
  // The screen can show the tick before the file holds it. A failed parse or an absent key sleeps
  // 50 ms and retries, up to 100 times, about 5 s; after that, actions is still null and the
  // comparison below fails.
  for (int i = 0; i < 100 && actions.empty(); ++i) {
    if (auto parsed = util::parse_json(testing::read_file(file)); parsed && parsed->contains("overlay_actions")) {
      actions = parsed->at("overlay_actions");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Arrays compare element by element, so order counts: camera_5, the only chip clicked, must come
  // ninth, after the eight already selected.
  EXPECT_EQ(actions, *util::parse_json(R"(["autopilot","release_all","limiter","curve","left_blinker",
                                         "right_blinker","hazards","horn","camera_5"])"));
  EXPECT_EQ(session.stop_program(), 0) << session.program_stderr();
}

}  // namespace
}  // namespace drovara::app
