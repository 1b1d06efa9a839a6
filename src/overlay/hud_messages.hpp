#pragma once
// The two channels between the control center and the HUD thread: commands to the HUD, each
// followed by a wake-up message to its thread, and the events the HUD reports back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "config/ui_preferences.hpp"
#include "overlay/status_view.hpp"
#include "overlay/thread_slot.hpp"
#include "util/channel.hpp"

namespace drovara::overlay {

namespace command {
struct Visible {
  bool visible = false;
  friend bool operator==(const Visible&, const Visible&) = default;
};
struct Status {
  StatusView view;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Prefs {
  config::UIPreferences prefs;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
}  // namespace command
using OverlayCommand = std::variant<command::Visible, command::Status, command::Prefs, command::Shutdown>;

namespace hud_event {
struct ChipClicked {  // press and release on the same enabled chip that is not a hold chip
  std::string id;
  friend bool operator==(const ChipClicked&, const ChipClicked&) = default;
};
struct ChipHold {  // an enabled hold chip pressed (true) or let go (false)
  std::string id;
  bool pressed = false;
  friend bool operator==(const ChipHold&, const ChipHold&) = default;
};
struct LockChanged {
  bool locked = false;
  friend bool operator==(const LockChanged&, const LockChanged&) = default;
};
struct RouteChanged {
  bool show_route = false;
  friend bool operator==(const RouteChanged&, const RouteChanged&) = default;
};
struct PerspectiveChanged {
  bool perspective_3d = false;
  friend bool operator==(const PerspectiveChanged&, const PerspectiveChanged&) = default;
};
struct Moved {  // screen position after a drag
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Moved&, const Moved&) = default;
};
struct Hidden {  // closed with the HUD's own close button
  friend bool operator==(const Hidden&, const Hidden&) = default;
};
}  // namespace hud_event
using HudEvent = std::variant<hud_event::ChipClicked, hud_event::ChipHold, hud_event::LockChanged,
                              hud_event::RouteChanged, hud_event::PerspectiveChanged, hud_event::Moved,
                              hud_event::Hidden>;

// What a button region of a rendered HUD frame does.
namespace hud_button {
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
struct Lock {
  friend bool operator==(const Lock&, const Lock&) = default;
};
struct Route {
  friend bool operator==(const Route&, const Route&) = default;
};
struct Perspective {
  friend bool operator==(const Perspective&, const Perspective&) = default;
};
struct Chip {
  std::string id;
  friend bool operator==(const Chip&, const Chip&) = default;
};
}  // namespace hud_button
using HudButtonAction = std::variant<hud_button::Close, hud_button::Lock, hud_button::Route,
                                     hud_button::Perspective, hud_button::Chip>;

using OverlayCommandChannel = util::Channel<OverlayCommand>;
using HudEventChannel = util::Channel<HudEvent>;

// The control center's hold on the HUD thread. The thread registers its id in `thread_id` when it
// starts and stores 0 when it ends; the channel closes when the thread stops receiving.
struct HudThreadHandle {
  std::shared_ptr<OverlayCommandChannel> commands = std::make_shared<OverlayCommandChannel>();
  std::shared_ptr<ThreadIdSlot> thread_id = std::make_shared<ThreadIdSlot>();
  std::optional<std::thread> join;  // taken when joined
};

// Each sends its command (dropped when the thread has ended), then wakes the thread.
void send_hud_visibility(HudThreadHandle& handle, bool visible);
void send_status_view(HudThreadHandle& handle, StatusView view);
void send_overlay_prefs(HudThreadHandle& handle, config::UIPreferences prefs);
// Sends Shutdown, wakes the thread and joins it when the join handle is still held.
void shutdown_overlay_thread(HudThreadHandle& handle);

}  // namespace drovara::overlay
