// The control center's start of the HUD thread, on a null window.

#include "app/control_center/hud_thread.hpp"

#include <gtest/gtest.h>

namespace drovara::app {
namespace {

TEST(StartHudThread, RunsTheThreadOnTheGivenWindowAndShutdownJoinsIt) {
  // Shared between the test and the opener, so what the window was told can still be read after
  // the thread and its window are gone.
  auto record = std::make_shared<platform::NullHudRecord>();
  overlay::HudThreadHandle handle;
  auto events = std::make_shared<overlay::HudEventChannel>();
  config::UIPreferences prefs;
  prefs.overlay_x = 12;
  prefs.overlay_y = 34;
  overlay::StatusView first;
  first.badge = "WAITING";
  start_hud_thread(handle, events, prefs, first, system_thread_spawner(),
                   [record](const platform::HudWindowOptions& options) {
                     return platform::open_null_hud_window(options, record);
                   });
  ASSERT_TRUE(handle.join.has_value());
  // Sent before the shutdown, and the recorded "show" proves that a waiting command is carried out
  // before the thread ends.
  overlay::send_hud_visibility(handle, true);
  overlay::shutdown_overlay_thread(handle);
  EXPECT_FALSE(handle.join.has_value());
  EXPECT_EQ(handle.thread_id->load(), 0u);
  std::lock_guard lock(record->mu);
  EXPECT_TRUE(record->destroyed);
  // The 12 and 34 are the overlay position from the preferences. The window is presented before it
  // is shown, so it never appears without content.
  EXPECT_EQ(record->calls, (std::vector<std::string>{"click_through 0", "present 12 34 240", "show"}));
}

TEST(StartHudThread, AThreadThatCannotStartLeavesNoJoinAndDropsCommands) {
  overlay::HudThreadHandle handle;
  const ThreadSpawner refuse = [](std::string_view, std::function<void()>) -> util::Result<std::thread> {
    return util::fail("no threads left");
  };
  // The opener is null because it would run on the thread, and the spawner refuses to make one.
  start_hud_thread(handle, std::make_shared<overlay::HudEventChannel>(), {}, {}, refuse, nullptr);
  EXPECT_FALSE(handle.join.has_value());
  overlay::send_hud_visibility(handle, true);
  // The command channel stays empty. With no thread to read them, commands kept here would only
  // pile up.
  EXPECT_EQ(handle.commands->try_recv(), std::nullopt);
  overlay::shutdown_overlay_thread(handle);  // returns: nothing to join
}

}  // namespace
}  // namespace drovara::app
