#pragma once
// What a user would see and where a click would land, for tests of on-screen windows: a capture
// of the whole screen, and a plain window that counts the left-button presses it receives.
// Linux: X11 on the display of $DISPLAY. Elsewhere none (the tests skip).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace drovara::platform {

struct ScreenImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, alpha 255
};

// None without a display.
std::optional<ScreenImage> capture_screen();

class ClickProbe {
 public:
  virtual ~ClickProbe() = default;
  // Left-button presses received so far.
  virtual int presses() = 0;
};

// A shown window at (x, y) of w x h in screen pixels, below any window opened later; none without a
// display.
std::unique_ptr<ClickProbe> open_click_probe(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

}  // namespace drovara::platform
