#pragma once
// The HUD's window: a small borderless window above every other one that never takes the focus,
// shows premultiplied BGRA pixels with a constant opacity on top, can let the mouse through, and
// reports the left button's presses, releases and moves in client pixels. Used by the one thread
// that opened it. Windows: a layered topmost tool window. Linux: an override-redirect X window on
// an ARGB visual over a display connection of the thread's own. Null: records what it is asked.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/thread_messages.hpp"

namespace drovara::platform {

struct HudWindowOptions {
  std::string class_name;  // the window class (Windows) or WM_CLASS (X11)
  std::string title;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool click_through = false;
};

// The desktop spanning every monitor, and the primary screen's size. A zero extent: unknown.
struct ScreenMetrics {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t primary_width = 0;
  std::int32_t primary_height = 0;
  friend bool operator==(const ScreenMetrics&, const ScreenMetrics&) = default;
};

struct HudInput {
  enum class Kind : std::uint8_t { Move = 0, LeftDown = 1, LeftUp = 2, Destroyed = 3 };
  Kind kind = Kind::Move;
  std::int32_t x = 0;  // client pixels
  std::int32_t y = 0;
  friend bool operator==(const HudInput&, const HudInput&) = default;
};

class HudWindow {
 public:
  virtual ~HudWindow() = default;
  // Switches the mouse fall-through on or off (the window opens as its options say).
  virtual void set_click_through(bool on) = 0;
  // Shows `bgra` (width x height premultiplied BGRA, rows top to bottom) with the window at (x, y)
  // and resized to the frame, under a constant opacity `alpha`, and raises it. False when the frame
  // could not be shown (no pixel memory); the next present tries again.
  virtual bool present(std::span<const std::uint8_t> bgra, std::int32_t width, std::int32_t height, std::int32_t x,
                       std::int32_t y, std::uint8_t alpha) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Moves the window and raises it, keeping its size.
  virtual void move(std::int32_t x, std::int32_t y) = 0;
  // The left mouse button's state now, wherever the pointer is.
  virtual bool left_button_down() = 0;
  virtual ScreenMetrics screen_metrics() = 0;
  // Takes without waiting the window's input that has arrived (oldest first) and the thread
  // messages waiting in `queue` (wake-ups carry nothing). False when a quit message was among them.
  virtual bool take_input(ThreadMessageQueue& queue, std::vector<HudInput>& input) = 0;
  // Blocks until `queue` holds a message or the window has input, at most `timeout` when given.
  // False when the wait failed.
  virtual bool wait(ThreadMessageQueue& queue, std::optional<std::chrono::milliseconds> timeout) = 0;
};

// The system's window for the calling thread, created hidden; none when there is no display or
// the window cannot be created.
std::unique_ptr<HudWindow> open_system_hud_window(const HudWindowOptions& options);

// What a null window was asked to do, and what a test gives it to report. Shared between the
// window (on the HUD thread) and the test.
struct NullHudRecord {
  struct Present {
    std::vector<std::uint8_t> bgra;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint8_t alpha = 0;
  };
  std::mutex mu;
  std::optional<HudWindowOptions> created;
  std::vector<Present> presents;
  // Every call in order: "present X Y ALPHA", "show", "hide", "move X Y", "click_through 0|1".
  std::vector<std::string> calls;
  bool destroyed = false;
  // Given by the test.
  std::deque<HudInput> input;
  bool left_button_down = false;
  ScreenMetrics metrics;
  // Called (without the lock) each time the window's thread would wait; a test steps its script
  // here. Empty: the window waits as a real one does, on the queue or for the timeout.
  std::function<void()> on_wait;
};

// A window that draws nothing: the HUD's stand-in without a display, and its test double.
std::unique_ptr<HudWindow> open_null_hud_window(const HudWindowOptions& options, std::shared_ptr<NullHudRecord> record);

}  // namespace drovara::platform
