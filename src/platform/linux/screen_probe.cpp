/*
 * Copies the X11 root window into an RGBA image, and counts left-button presses on a window it
 * puts on the screen. Each entry point opens its own display connection: the capture closes it
 * before returning, while the click probe keeps it until destroyed. Both return an empty result
 * when no display can be opened.
 */
#include "platform/screen_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <utility>

namespace drovara::platform {
namespace {

int probe_channel(unsigned long pixel, unsigned long mask) {
  // A zero mask has no set bit for the loop below to stop at.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  unsigned long value = (pixel & mask) >> shift;
  const unsigned long top = mask >> shift;
  // Stretches the channel to 0..255 whatever its width: with mask 0xF800 the shift is 11 and top
  // is 31, so a value of 16 becomes 16 * 255 / 31 = 131.
  return static_cast<int>(top == 255 ? value : value * 255 / top);
}

class X11ClickProbe final : public ClickProbe {
 public:
  X11ClickProbe(Display* display, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) : display_(display) {
    XSetWindowAttributes attributes{};
    // Keeps the window manager from redirecting the window, so it is mapped at the requested place
    // without a frame.
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask;
    attributes.background_pixel = WhitePixel(display_, DefaultScreen(display_));
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    // Waits until the server has handled the requests, so the window is mapped before the
    // constructor returns.
    XSync(display_, False);
  }
  ~X11ClickProbe() override {
    // The window goes first, as destroying it needs the connection.
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  int presses() override {
    // Brings in events the server has already sent; False keeps them queued for the loop, which
    // drains them all without waiting for more. The count is a running total, not the presses
    // since the last call.
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ButtonPress && event.xbutton.button == Button1) ++presses_;
    }
    return presses_;
  }

 private:
  Display* display_;
  Window window_ = 0;
  int presses_ = 0;
};

}  // namespace

std::optional<ScreenImage> capture_screen() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  std::optional<ScreenImage> out;
  if (XGetWindowAttributes(display, root, &attributes) != 0) {
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
      ScreenImage shot;
      shot.width = attributes.width;
      shot.height = attributes.height;
      shot.rgba.resize(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 4);
      // Rows are packed without padding, so pixel (x, y) starts at (y * width + x) * 4: at width
      // 100, pixel (2, 1) starts at byte 408.
      std::size_t at = 0;
      for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
          const unsigned long pixel = XGetPixel(image, x, y);
          shot.rgba[at++] = static_cast<std::uint8_t>(probe_channel(pixel, image->red_mask));
          shot.rgba[at++] = static_cast<std::uint8_t>(probe_channel(pixel, image->green_mask));
          shot.rgba[at++] = static_cast<std::uint8_t>(probe_channel(pixel, image->blue_mask));
          shot.rgba[at++] = 255;
        }
      }
      XDestroyImage(image);
      out = std::move(shot);
    }
  }
  XCloseDisplay(display);
  return out;
}

std::unique_ptr<ClickProbe> open_click_probe(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  return std::make_unique<X11ClickProbe>(display, x, y, w, h);
}

}  // namespace drovara::platform
