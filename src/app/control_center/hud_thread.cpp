#include "app/control_center/hud_thread.hpp"

#include <utility>

namespace drovara::app {

void start_hud_thread(overlay::HudThreadHandle& handle, std::shared_ptr<overlay::HudEventChannel> events,
                      const config::UIPreferences& prefs, const overlay::StatusView& first_view,
                      const ThreadSpawner& spawn, overlay::HudWindowOpener open_window) {
  // Commands sent before the thread publishes its id wait in the channel: the thread reads the
  // channel before it first sleeps, so no wake-up is needed for them.
  auto start = std::make_shared<overlay::OverlayThreadStart>(overlay::OverlayThreadStart{
      std::move(events), handle.commands, prefs, first_view, handle.thread_id, std::move(open_window)});
  auto thread = spawn(kHudThreadName, [start] { overlay::overlay_thread_main(std::move(*start)); });
  if (!thread) {
    handle.commands->close();
    return;
  }
  handle.join = std::move(*thread);
}

HudStarter system_hud_starter() {
  return [](overlay::HudThreadHandle& handle, std::shared_ptr<overlay::HudEventChannel> events,
            const config::UIPreferences& prefs, const overlay::StatusView& first_view, const ThreadSpawner& spawn) {
    start_hud_thread(handle, std::move(events), prefs, first_view, spawn, nullptr);
  };
}

}  // namespace drovara::app
