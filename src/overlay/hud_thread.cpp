#include "overlay/hud_thread.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overlay/hud_canvas.hpp"
#include "overlay/hud_renderer.hpp"

namespace drovara::overlay {

namespace detail {

// Everything the HUD thread keeps between commands and mouse input; only that thread touches it.
struct HudWindowState {
  std::shared_ptr<HudEventChannel> events;
  config::UIPreferences prefs;
  StatusView view;
  std::optional<HudFrame> frame;           // the last presented frame: what a click hits
  std::optional<std::string> pressed_chip;  // an enabled non-hold chip, pressed and not yet released
  std::optional<std::string> held_chip;     // a hold chip currently held
  std::unique_ptr<platform::HudWindow> window;
  std::vector<std::uint8_t> bgra;  // conversion buffer, reused while the frame size stays
  bool dragging = false;
  std::int32_t press_x = 0;  // client pixels of the press that started the drag
  std::int32_t press_y = 0;
  HudPosition position;
  bool visible = false;
  bool quit = false;
  bool click_through = false;
};

}  // namespace detail

namespace {

using detail::HudWindowState;

// Width kept on screen, and the minimum height, when the window leaves it.
constexpr std::int32_t kHudKeepVisibleWidth = 120;
constexpr std::int32_t kHudKeepVisibleHeight = 38;
// Off-screen allowance of a drag before any frame was presented.
constexpr std::int32_t kHudKeepBeforeFirstFrame = 200;

template <class... F>
struct HudVisitor : F... {
  using F::operator()...;
};
template <class... F>
HudVisitor(F...) -> HudVisitor<F...>;

// Never blocks: events to a control center that is gone are dropped.
void send_hud_event(HudWindowState& s, HudEvent event) { (void)s.events->send(std::move(event)); }

void release_held_chip(HudWindowState& s) {
  if (s.held_chip) {
    std::string id = std::move(*s.held_chip);
    s.held_chip.reset();
    send_hud_event(s, hud_event::ChipHold{std::move(id), false});
  }
  s.pressed_chip.reset();
}

void apply_hud_click_through(HudWindowState& s) {
  s.click_through = s.prefs.overlay_click_through;
  s.window->set_click_through(s.click_through);
}

std::int32_t hud_keep_width(const HudFrame& frame) { return std::max(frame.width - kHudKeepVisibleWidth, 0); }

void present_layered_frame(HudWindowState& s) {
  if (!s.visible) return;
  HudFrame frame = render_hud(s.view, static_cast<std::int32_t>(std::min<std::uint32_t>(s.prefs.overlay_columns, 64)));
  s.bgra.resize(frame.pixels.size());
  rgba_to_premultiplied_bgra(frame.pixels, s.bgra);
  const HudPosition at = clamp_hud_position(s.position.x, s.position.y, hud_keep_width(frame), s.window->screen_metrics());
  // A frame without pixel memory is not shown and not hit-tested; the next present tries again.
  if (!s.window->present(s.bgra, frame.width, frame.height, at.x, at.y, hud_constant_alpha(s.prefs.overlay_opacity))) {
    return;
  }
  s.position = at;
  s.frame = std::move(frame);
}

void hide_hud(HudWindowState& s) {
  s.visible = false;
  release_held_chip(s);
  s.dragging = false;
  s.window->hide();
}

void handle_hud_command(HudWindowState& s, OverlayCommand command) {
  std::visit(HudVisitor{
                 [&](command::Visible& c) {
                   if (c.visible != s.visible) {
                     if (c.visible) {
                       s.visible = true;
                       apply_hud_click_through(s);
                       present_layered_frame(s);
                       s.window->show();
                     } else {
                       hide_hud(s);
                     }
                   } else if (c.visible) {
                     present_layered_frame(s);
                   }
                 },
                 [&](command::Status& c) {
                   s.view = std::move(c.view);
                   present_layered_frame(s);
                 },
                 [&](command::Prefs& c) {
                   // The stored position is the one the HUD last reported or was given: prefs that
                   // still carry it leave a dragged window where it is.
                   if (c.prefs.overlay_x != s.prefs.overlay_x || c.prefs.overlay_y != s.prefs.overlay_y) {
                     s.position = {c.prefs.overlay_x, c.prefs.overlay_y};
                   }
                   s.prefs = std::move(c.prefs);
                   s.view.locked = s.prefs.overlay_locked;
                   s.view.click_through = s.prefs.overlay_click_through;
                   if (s.prefs.overlay_click_through) release_held_chip(s);
                   apply_hud_click_through(s);
                   present_layered_frame(s);
                 },
                 [&](command::Shutdown&) { s.quit = true; },
             },
             command);
}

bool hud_drag_rect_holds(const HudRect& r, std::int32_t x, std::int32_t y) {
  return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

void press_hud_chip(HudWindowState& s, const std::string& id) {
  const auto chip = std::find_if(s.view.chips.begin(), s.view.chips.end(), [&](const StatusChip& c) { return c.id == id; });
  if (chip == s.view.chips.end() || !chip->enabled) return;
  if (chip->kind == OverlayChipKind::button_hold) {
    release_held_chip(s);  // ends a previous hold
    s.held_chip = id;
    send_hud_event(s, hud_event::ChipHold{id, true});
  } else {
    s.pressed_chip = id;
  }
}

void hud_left_down(HudWindowState& s, std::int32_t x, std::int32_t y) {
  if (s.click_through || !s.frame) return;
  if (const HudButton* hit = hit_button(*s.frame, x, y)) {
    const HudButtonAction action = hit->action;
    std::visit(HudVisitor{
                   [&](const hud_button::Close&) {
                     if (s.visible) hide_hud(s);
                     // Also when already hidden, so the control center's HUD-shown flag follows.
                     send_hud_event(s, hud_event::Hidden{});
                   },
                   [&](const hud_button::Lock&) {
                     s.prefs.overlay_locked = !s.prefs.overlay_locked;
                     s.view.locked = s.prefs.overlay_locked;
                     send_hud_event(s, hud_event::LockChanged{s.prefs.overlay_locked});
                     present_layered_frame(s);
                   },
                   [&](const hud_button::Route&) {
                     s.view.show_route = !s.view.show_route;
                     send_hud_event(s, hud_event::RouteChanged{s.view.show_route});
                     present_layered_frame(s);
                   },
                   [&](const hud_button::Perspective&) {
                     s.view.perspective_3d = !s.view.perspective_3d;
                     send_hud_event(s, hud_event::PerspectiveChanged{s.view.perspective_3d});
                     present_layered_frame(s);
                   },
                   [&](const hud_button::Chip& c) { press_hud_chip(s, c.id); },
               },
               action);
    return;
  }
  if (!s.prefs.overlay_locked && hud_drag_rect_holds(s.frame->drag_rect, x, y)) {
    s.dragging = true;
    s.press_x = x;
    s.press_y = y;
  }
}

void hud_left_up(HudWindowState& s, std::int32_t x, std::int32_t y) {
  if (s.dragging) {
    s.dragging = false;
    s.prefs.overlay_x = s.position.x;
    s.prefs.overlay_y = s.position.y;
    send_hud_event(s, hud_event::Moved{s.position.x, s.position.y});
  }
  const std::optional<std::string> pressed = std::exchange(s.pressed_chip, std::nullopt);
  release_held_chip(s);
  if (!pressed || !s.frame) return;
  const HudButton* hit = hit_button(*s.frame, x, y);
  const auto* chip = hit != nullptr ? std::get_if<hud_button::Chip>(&hit->action) : nullptr;
  if (chip != nullptr && chip->id == *pressed) send_hud_event(s, hud_event::ChipClicked{*pressed});
}

void hud_mouse_move(HudWindowState& s, std::int32_t x, std::int32_t y) {
  if (!s.dragging) return;
  // The press point stays fixed in the window, so the window follows the cursor.
  const std::int32_t keep = s.frame ? hud_keep_width(*s.frame) : kHudKeepBeforeFirstFrame;
  s.position = clamp_hud_position(s.position.x + (x - s.press_x), s.position.y + (y - s.press_y), keep,
                                  s.window->screen_metrics());
  s.window->move(s.position.x, s.position.y);
}

void handle_hud_input(HudWindowState& s, const platform::HudInput& input) {
  using Kind = platform::HudInput::Kind;
  switch (input.kind) {
    case Kind::Move: hud_mouse_move(s, input.x, input.y); break;
    case Kind::LeftDown: hud_left_down(s, input.x, input.y); break;
    case Kind::LeftUp: hud_left_up(s, input.x, input.y); break;
    case Kind::Destroyed:
      release_held_chip(s);
      s.quit = true;
      break;
  }
}

// Clears the published id however the thread ends, and closes the command channel after it, so
// later commands are dropped.
struct HudThreadExit {
  OverlayThreadStart& start;
  ~HudThreadExit() {
    start.thread_id->store(0);
    start.commands->close();
  }
};

}  // namespace

HudPosition clamp_hud_position(std::int32_t x, std::int32_t y, std::int32_t keep, const platform::ScreenMetrics& screen) {
  std::int64_t vx = screen.x, vy = screen.y, vw = screen.width, vh = screen.height;
  if (vw < 1 || vh < 1) {
    vx = 0;
    vy = 0;
    vw = std::max<std::int64_t>(screen.primary_width, 800);
    vh = std::max<std::int64_t>(screen.primary_height, 600);
  }
  vw = std::max<std::int64_t>(vw, kHudKeepVisibleWidth);
  vh = std::max<std::int64_t>(vh, kHudKeepVisibleHeight);
  // 64-bit: a position near the 32-bit limits must not wrap while the bounds are worked out.
  const std::int64_t min_x = vx - keep;
  const std::int64_t max_x = std::max(vx + vw - kHudKeepVisibleWidth, min_x);
  const std::int64_t max_y = std::max(vy + vh - kHudKeepVisibleHeight, vy);
  return {static_cast<std::int32_t>(std::clamp<std::int64_t>(x, min_x, max_x)),
          static_cast<std::int32_t>(std::clamp<std::int64_t>(y, vy, max_y))};
}

std::uint8_t hud_constant_alpha(double opacity) {
  // Clamped before the conversion, so no value reaches the integer out of range; fmax drops NaN.
  const double clamped = std::fmin(std::fmax(opacity, 0.45), 1.0);
  return static_cast<std::uint8_t>(std::clamp(std::round(clamped * 255.0), 0.0, 255.0));
}

void overlay_thread_main(OverlayThreadStart start) {
  // The queue exists before the id is published: every wake-up sent to the id is queued.
  platform::ThreadMessageQueue queue;
  start.thread_id->store(queue.thread_id());
  const HudThreadExit exit{start};

  HudWindowState s;
  s.events = start.events;
  s.prefs = start.prefs;
  s.view = std::move(start.view);
  s.position = {s.prefs.overlay_x, s.prefs.overlay_y};
  s.click_through = s.prefs.overlay_click_through;
  const platform::HudWindowOptions options{kHudWindowClass, kHudWindowTitle,  s.prefs.overlay_x, s.prefs.overlay_y,
                                           kHudWindowWidth, kHudWindowHeight, s.click_through};
  s.window = start.open_window ? start.open_window(options) : platform::open_system_hud_window(options);
  if (!s.window) s.window = platform::open_null_hud_window(options, nullptr);

  std::vector<platform::HudInput> input;
  for (;;) {
    while (auto command = start.commands->try_recv()) handle_hud_command(s, std::move(*command));
    if (s.quit) break;
    // The button may have been let go outside the window.
    if (s.held_chip && !s.window->left_button_down()) release_held_chip(s);
    const bool poll = s.held_chip.has_value() || s.visible;
    input.clear();
    const bool alive = s.window->take_input(queue, input);
    for (const platform::HudInput& in : input) handle_hud_input(s, in);
    if (!alive || s.quit) break;
    if (!s.window->wait(queue, poll ? std::optional(kHudPollInterval) : std::nullopt)) break;
  }
  // The window's end lets go of a held chip, as its destruction does.
  release_held_chip(s);
  s.window.reset();
}

}  // namespace drovara::overlay
