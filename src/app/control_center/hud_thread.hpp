#pragma once
// Starting the HUD thread "drovara-hud-overlay" for the control center.

#include <memory>

#include "app/control_center/control_center_app.hpp"
#include "overlay/hud_thread.hpp"

namespace drovara::app {

// Spawns the thread with the preferences and first view; the HUD's window opens hidden. A thread
// that cannot be created leaves `handle` without a join: commands are then dropped unread.
void start_hud_thread(overlay::HudThreadHandle& handle, std::shared_ptr<overlay::HudEventChannel> events,
                      const config::UIPreferences& prefs, const overlay::StatusView& first_view,
                      const ThreadSpawner& spawn, overlay::HudWindowOpener open_window);

// The starter of the real window: the system's HUD window, or a null one without a display.
HudStarter system_hud_starter();

}  // namespace drovara::app
