// The HUD thread on its real X11 window under a virtual display: where it shows, what the screen
// then holds, and what the pointer reaches through it or on it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "overlay/hud_canvas.hpp"
#include "overlay/hud_renderer.hpp"
#include "overlay/hud_thread.hpp"
#include "platform/screen_probe.hpp"
#include "support/gui_session.hpp"

namespace drovara::overlay {
namespace {

using testing::GuiSession;

#define SKIP_WITHOUT_HUD_DISPLAY_TOOLS()                                      \
  do {                                                                        \
    if (auto missing = GuiSession::missing_tools()) GTEST_SKIP() << *missing; \
  } while (0)

StatusView x11_hud_view() {
  StatusView v;
  v.speed_text = "57 km/h";
  v.badge = "READY";
  v.message = "Ready";
  v.controls_available = true;
  v.perspective_3d = true;
  v.chips = {StatusChip{"autopilot", "Engage", true, false, OverlayChipKind::autopilot},
             StatusChip{"horn", "Horn", true, false, OverlayChipKind::button_hold}};
  return v;
}

config::UIPreferences x11_hud_prefs(bool click_through) {
  config::UIPreferences p;
  p.overlay_x = 100;
  p.overlay_y = 80;
  p.overlay_opacity = 1.0;
  p.overlay_click_through = click_through;
  return p;
}

// A HUD thread on the system's window; shut down and joined at the end.
class X11HudThread {
 public:
  X11HudThread(const config::UIPreferences& prefs, const StatusView& view) {
    auto start = std::make_shared<OverlayThreadStart>(
        OverlayThreadStart{events_, handle_.commands, prefs, view, handle_.thread_id, nullptr});
    handle_.join.emplace([start] { overlay_thread_main(std::move(*start)); });
  }
  ~X11HudThread() { shutdown_overlay_thread(handle_); }
  HudThreadHandle& handle() { return handle_; }
  std::optional<HudEvent> next_event() { return events_->recv_for(std::chrono::seconds(10)); }

 private:
  std::shared_ptr<HudEventChannel> events_ = std::make_shared<HudEventChannel>();
  HudThreadHandle handle_;
};

// Waits for the shown HUD and reads its position from the display.
std::optional<GuiSession::ShownWindow> find_shown_hud(GuiSession& session) { return session.shown_window("Drovara HUD"); }

// Pixels of the window's rectangle that differ from the premultiplied frame over black.
std::size_t differing_pixels(const platform::ScreenImage& shot, const HudFrame& frame, std::int32_t wx, std::int32_t wy) {
  std::vector<std::uint8_t> bgra(frame.pixels.size());
  rgba_to_premultiplied_bgra(frame.pixels, bgra);
  std::size_t differ = 0;
  for (std::int32_t y = 0; y < frame.height; ++y) {
    for (std::int32_t x = 0; x < frame.width; ++x) {
      const std::size_t f = (static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width) + static_cast<std::size_t>(x)) * 4;
      const std::size_t s =
          (static_cast<std::size_t>(y + wy) * static_cast<std::size_t>(shot.width) + static_cast<std::size_t>(x + wx)) * 4;
      if (shot.rgba[s] != bgra[f + 2] || shot.rgba[s + 1] != bgra[f + 1] || shot.rgba[s + 2] != bgra[f]) ++differ;
    }
  }
  return differ;
}

// A click on the first chip (after the four header buttons) of the HUD shown at (100, 80).
bool click_first_chip(GuiSession& session) {
  const HudFrame frame = render_hud(x11_hud_view(), 4);
  const HudButton& chip = frame.buttons.at(4);
  return session.run_xdotool({"mousemove", std::to_string(100 + chip.x + chip.w / 2),
                              std::to_string(80 + chip.y + chip.h / 2), "click", "1"});
}

TEST(X11HudWindow, ShowsAtTheStoredPositionAndTheScreenHoldsThePremultipliedFrame) {
  SKIP_WITHOUT_HUD_DISPLAY_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  const StatusView view = x11_hud_view();
  X11HudThread hud(x11_hud_prefs(false), view);
  send_hud_visibility(hud.handle(), true);
  const auto shown = find_shown_hud(session);
  ASSERT_TRUE(shown);
  EXPECT_EQ(std::make_pair(shown->x, shown->y), std::make_pair(100, 80));

  const HudFrame frame = render_hud(view, 4);
  std::size_t differ = 0;
  // The server paints the window as it maps it; a few looks allow for the paint to land.
  for (int attempt = 0; attempt < 40; ++attempt) {
    const auto shot = platform::capture_screen();
    ASSERT_TRUE(shot);
    ASSERT_GE(shot->width, 100 + frame.width);
    ASSERT_GE(shot->height, 80 + frame.height);
    differ = differing_pixels(*shot, frame, 100, 80);
    if (differ == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(differ, 0u);
}

TEST(X11HudWindow, ClickThroughLetsAClickReachTheWindowBeneath) {
  SKIP_WITHOUT_HUD_DISPLAY_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  auto beneath = platform::open_click_probe(100, 80, 340, 260);
  ASSERT_TRUE(beneath);
  X11HudThread hud(x11_hud_prefs(true), x11_hud_view());
  send_hud_visibility(hud.handle(), true);
  ASSERT_TRUE(find_shown_hud(session));
  ASSERT_TRUE(click_first_chip(session));
  int presses = 0;
  for (int attempt = 0; attempt < 100 && presses == 0; ++attempt) {
    presses = beneath->presses();
    if (presses == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(presses, 1);
}

TEST(X11HudWindow, AChipClickAndAHeaderDragReachTheControlCenter) {
  SKIP_WITHOUT_HUD_DISPLAY_TOOLS();
  GuiSession session;
  ASSERT_EQ(session.failure(), "");
  auto beneath = platform::open_click_probe(100, 80, 340, 260);
  ASSERT_TRUE(beneath);
  X11HudThread hud(x11_hud_prefs(false), x11_hud_view());
  send_hud_visibility(hud.handle(), true);
  ASSERT_TRUE(find_shown_hud(session));
  ASSERT_TRUE(click_first_chip(session));
  EXPECT_EQ(hud.next_event(), (std::optional<HudEvent>{hud_event::ChipClicked{"autopilot"}}));

  // Grabbed at (10, 10) of the header, carried to (60, 40) then to (90, 70) on the screen's
  // scale: the window ends 80 right and 60 down.
  ASSERT_TRUE(session.run_xdotool({"mousemove", "110", "90", "mousedown", "1", "sleep", "0.1", "mousemove", "160",
                                   "120", "sleep", "0.1", "mousemove", "190", "150", "sleep", "0.1", "mouseup", "1"}));
  EXPECT_EQ(hud.next_event(), (std::optional<HudEvent>{hud_event::Moved{180, 140}}));
  const auto moved = find_shown_hud(session);
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::make_pair(moved->x, moved->y), std::make_pair(180, 140));
  EXPECT_EQ(beneath->presses(), 0);
}

}  // namespace
}  // namespace drovara::overlay
