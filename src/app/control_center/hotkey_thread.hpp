#pragma once
// The global-hotkey thread "drovara-hotkeys": it registers the four hotkey texts on the
// platform's hotkeys, waits for presses and rebind or quit messages, and forwards each press as
// one HotkeyAction code over the bounded hotkey channel.

#include <cstdint>
#include <functional>
#include <memory>

#include "app/control_center/control_center_app.hpp"
#include "overlay/hotkey.hpp"
#include "platform/hotkeys.hpp"

namespace drovara::app {

enum class HotkeyAction : std::uint8_t { ToggleEngage = 0, ReleaseAll = 1, ToggleLimiter = 2, ToggleCurve = 3 };


// Opens the hotkeys on the calling thread (the hotkey thread); none: no global hotkeys.
using HotkeysOpener = std::function<std::unique_ptr<platform::GlobalHotkeys>()>;

// Unregisters ids 1 to 4, then registers each text that parses; a combination owned elsewhere or
// a text that does not parse leaves its id unregistered. Called with the bindings' lock held.
void register_hotkeys(platform::GlobalHotkeys& hotkeys, const overlay::HotkeyTexts& texts);

// Starts the thread and returns once it has published its thread id or ended, so a later stop
// never reads 0 for a live thread. A thread that cannot be created leaves `handle` without a join.
void start_hotkey_thread(overlay::HotkeyThreadHandle& handle, std::shared_ptr<HotkeyEventChannel> events,
                         const ThreadSpawner& spawn, HotkeysOpener open);

// The starter of the real window: the system's hotkeys (X11 grabs, RegisterHotKey).
HotkeyStarter system_hotkey_starter();

}  // namespace drovara::app
