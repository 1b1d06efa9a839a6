#pragma once
// The HUD thread "drovara-hud-overlay": it owns the HUD window, applies the control center's
// commands, renders and presents the view while shown, and turns presses on the HUD's buttons and
// chips into HudEvent values. It sleeps on its message queue while hidden and polls every 25 ms
// while shown or while a chip is held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "config/ui_preferences.hpp"
#include "overlay/hud_messages.hpp"
#include "overlay/status_view.hpp"
#include "platform/hud_window.hpp"

namespace drovara::overlay {

inline constexpr const char* kHudWindowClass = "DrovaraLayeredHudV2";
inline constexpr const char* kHudWindowTitle = "Drovara HUD";
inline constexpr std::int32_t kHudWindowWidth = 340;  // until the first frame sizes it
inline constexpr std::int32_t kHudWindowHeight = 260;
inline constexpr std::chrono::milliseconds kHudPollInterval{25};

// Opens the HUD's window on the calling thread; none: the HUD runs on a null window.
using HudWindowOpener = std::function<std::unique_ptr<platform::HudWindow>(const platform::HudWindowOptions&)>;

struct OverlayThreadStart {
  std::shared_ptr<HudEventChannel> events;
  std::shared_ptr<OverlayCommandChannel> commands;
  config::UIPreferences prefs;
  StatusView view;
  std::shared_ptr<ThreadIdSlot> thread_id;
  HudWindowOpener open_window;  // empty: the system's window, or a null one without a display
};

struct HudPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const HudPosition&, const HudPosition&) = default;
};

// Keeps the window on the virtual screen: it may leave to the left until `keep` pixels of it are
// off screen, to the right and bottom until 120 x 38 pixels remain, never at the top. Unknown
// metrics fall back to the primary screen at (0, 0), at least 800 x 600.
HudPosition clamp_hud_position(std::int32_t x, std::int32_t y, std::int32_t keep, const platform::ScreenMetrics& screen);

// The window's constant alpha: the opacity clamped into [0.45, 1] (NaN reads as the floor) as 0..255.
std::uint8_t hud_constant_alpha(double opacity);

// The thread body: runs until Shutdown (once the commands before it are applied), a quit message
// or the window's end; then destroys the window, stores 0 in the thread-id slot and closes the
// command channel.
void overlay_thread_main(OverlayThreadStart start);

}  // namespace drovara::overlay
