#include "overlay/hud_messages.hpp"

#include <utility>

namespace drovara::overlay {
namespace {

void send_and_wake(HudThreadHandle& handle, OverlayCommand command) {
  // A closed channel means the thread has ended: the command is dropped, the wake still tried.
  handle.commands->send(std::move(command));
  handle.thread_id->post(platform::kMsgHudWake);
}

}  // namespace

void send_hud_visibility(HudThreadHandle& handle, bool visible) { send_and_wake(handle, command::Visible{visible}); }

void send_status_view(HudThreadHandle& handle, StatusView view) {
  send_and_wake(handle, command::Status{std::move(view)});
}

void send_overlay_prefs(HudThreadHandle& handle, config::UIPreferences prefs) {
  send_and_wake(handle, command::Prefs{std::move(prefs)});
}

void shutdown_overlay_thread(HudThreadHandle& handle) {
  send_and_wake(handle, command::Shutdown{});
  if (handle.join) {
    std::thread thread = std::move(*handle.join);
    handle.join.reset();
    if (thread.joinable()) thread.join();
  }
}

}  // namespace drovara::overlay
