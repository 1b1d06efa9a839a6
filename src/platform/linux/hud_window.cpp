/*
 * Puts a HUD on an X11 screen by copying ready-made pixel frames into a window's background.
 * open_system_hud_window() connects to the display and hands the connection to the window object,
 * which closes it when destroyed. A frame goes from the caller's span into pixels_, through the
 * XImage into the pixmap, and from there the server paints the window. In the other direction,
 * wait() sleeps until the thread queue or the X connection has something, and take_input() then
 * drains both. The recorded size, position and opacity let present() skip requests that would
 * change nothing.
 */
#include "platform/hud_window.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

// Xlib's headers define macros (None, Bool, Status...) that clash with ordinary names: they come
// after the standard headers and stay inside this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <poll.h>

namespace drovara::platform {
namespace {

// An override-redirect window: the window manager neither decorates, places nor focuses it, and
// raising keeps it above the others. Clicks fall through an empty input shape. The frame lives in
// a server pixmap that is the window's background, so the server repaints exposures by itself.
class X11HudWindow final : public HudWindow {
 public:
  X11HudWindow(Display* display, const HudWindowOptions& options) : display_(display) {
    const int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    XVisualInfo info{};
    XSetWindowAttributes attributes{};
    unsigned long mask = CWOverrideRedirect | CWEventMask | CWBorderPixel | CWBackPixel;
    if (XMatchVisualInfo(display_, screen, 32, TrueColor, &info) != 0) {
      // An ARGB visual needs its own colormap and a border pixel, or the window cannot be created.
      visual_ = info.visual;
      depth_ = 32;
      colormap_ = XCreateColormap(display_, root_, visual_, AllocNone);
      attributes.colormap = colormap_;
      mask |= CWColormap;
    } else {
      visual_ = DefaultVisual(display_, screen);
      depth_ = DefaultDepth(display_, screen);
    }
    attributes.override_redirect = True;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, root_, options.x, options.y, static_cast<unsigned>(std::max(options.width, 1)),
                            static_cast<unsigned>(std::max(options.height, 1)), 0, depth_, InputOutput, visual_,
                            mask, &attributes);
    // Kept as requested, not as clamped: a 0 x 0 request makes a 1 x 1 window, yet a frame that
    // present() accepts differs from 0 and so triggers the resize.
    width_ = options.width;
    height_ = options.height;
    x_ = options.x;
    y_ = options.y;
    XStoreName(display_, window_, options.title.c_str());
    std::string res_name = "drovara-hud";
    std::string res_class = options.class_name;
    XClassHint hint{res_name.data(), res_class.data()};
    XSetClassHint(display_, window_, &hint);
    opacity_atom_ = XInternAtom(display_, "_NET_WM_WINDOW_OPACITY", False);
    // Input regions need XFixes 2; the version is asked once before any region call.
    int event_base = 0, error_base = 0, major = 5, minor = 0;
    has_xfixes_ = XFixesQueryExtension(display_, &event_base, &error_base) != 0 &&
                  XFixesQueryVersion(display_, &major, &minor) != 0 && major >= 2;
    // Has to follow the XFixes query, because set_click_through() returns at once while
    // has_xfixes_ is still false.
    set_click_through(options.click_through);
    XFlush(display_);
  }

  // The connection closes last because the releases before it are requests on it. After a
  // DestroyNotify window_ is 0, so the window is not destroyed twice.
  ~X11HudWindow() override {
    drop_image();
    if (window_ != 0) XDestroyWindow(display_, window_);
    if (colormap_ != 0) XFreeColormap(display_, colormap_);
    XCloseDisplay(display_);
  }

  bool created() const { return window_ != 0; }

  void set_click_through(bool on) override {
    if (!has_xfixes_) return;
    if (on) {
      const XserverRegion empty = XFixesCreateRegion(display_, nullptr, 0);
      // The server copies the region into the window's shape, so it can be destroyed straight
      // away.
      XFixesSetWindowShapeRegion(display_, window_, ShapeInput, 0, 0, empty);
      XFixesDestroyRegion(display_, empty);
    } else {
      XFixesSetWindowShapeRegion(display_, window_, ShapeInput, 0, 0, 0);  // the default: the whole window
    }
    XFlush(display_);
  }

  // Takes tightly packed rows of 4 bytes a pixel: 300 x 100 needs 120000 bytes, a shorter span is
  // refused and extra bytes are ignored.
  bool present(std::span<const std::uint8_t> bgra, std::int32_t width, std::int32_t height, std::int32_t x,
               std::int32_t y, std::uint8_t alpha) override {
    if (width < 1 || height < 1) return false;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (bgra.size() < bytes) return false;
    if (image_ == nullptr || image_width_ != width || image_height_ != height) {
      // The old image points into pixels_, which assign() may move, so it goes first.
      drop_image();
      pixels_.assign(bytes, 0);
      image_ = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                            reinterpret_cast<char*>(pixels_.data()), static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 32, width * 4);
      // With image_ still null, the next call tries the whole setup again.
      if (image_ == nullptr) return false;
      // Premultiplied BGRA in memory is 0xAARRGGBB read least significant byte first.
      image_->byte_order = LSBFirst;
      pixmap_ = XCreatePixmap(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              static_cast<unsigned>(depth_));
      gc_ = XCreateGC(display_, pixmap_, 0, nullptr);
      image_width_ = width;
      image_height_ = height;
    }
    std::memcpy(pixels_.data(), bgra.data(), bytes);
    XPutImage(display_, pixmap_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // X leaves it undefined whether drawing into a pixmap already set as background shows, so it
    // is set again after every upload.
    XSetWindowBackgroundPixmap(display_, window_, pixmap_);
    if (width != width_ || height != height_ || x != x_ || y != y_) {
      XMoveResizeWindow(display_, window_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
      width_ = width;
      height_ = height;
      x_ = x;
      y_ = y;
    }
    // Setting a background does not repaint by itself; clearing does, and after the resize it
    // covers the new size.
    XClearWindow(display_, window_);
    if (alpha != alpha_) {
      // Seen only where a compositor draws the windows.
      const unsigned long opacity = static_cast<unsigned long>(alpha) * 0x01010101UL;
      // Xlib reads format 32 data as an array of long, even where long has 64 bits, hence the
      // unsigned long. The multiplication repeats the alpha byte four times: 128 (0x80) gives
      // 0x80808080.
      XChangeProperty(display_, window_, opacity_atom_, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&opacity), 1);
      alpha_ = alpha;
    }
    XRaiseWindow(display_, window_);
    XFlush(display_);
    return true;
  }

  void show() override {
    XMapRaised(display_, window_);
    XFlush(display_);
  }
  void hide() override {
    XUnmapWindow(display_, window_);
    XFlush(display_);
  }
  void move(std::int32_t x, std::int32_t y) override {
    XMoveWindow(display_, window_, x, y);
    XRaiseWindow(display_, window_);
    XFlush(display_);
    x_ = x;
    y_ = y;
  }

  // Asks the server for the pointer state, so it also works while click-through keeps button
  // events from reaching the window.
  bool left_button_down() override {
    Window root_back = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int buttons = 0;
    if (XQueryPointer(display_, root_, &root_back, &child, &root_x, &root_y, &win_x, &win_y, &buttons) == 0) {
      return false;
    }
    return (buttons & Button1Mask) != 0;
  }

  ScreenMetrics screen_metrics() override {
    Window root_back = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    ScreenMetrics metrics;
    if (XGetGeometry(display_, root_, &root_back, &x, &y, &w, &h, &border, &depth) != 0) {
      metrics.width = static_cast<std::int32_t>(w);
      metrics.height = static_cast<std::int32_t>(h);
    }
    const int screen = DefaultScreen(display_);
    // DisplayWidth and DisplayHeight come from what Xlib stored when connecting, whereas the root
    // geometry above is asked of the server now.
    metrics.primary_width = DisplayWidth(display_, screen);
    metrics.primary_height = DisplayHeight(display_, screen);
    return metrics;
  }

  // Empties the thread queue even past a quit message, dropping the other messages, and returns
  // false if a quit was among them. X events are appended to input either way.
  bool take_input(ThreadMessageQueue& queue, std::vector<HudInput>& input) override {
    bool alive = true;
    while (auto m = queue.peek()) alive = alive && m->message != kMsgQuit;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case ButtonPress:
          if (event.xbutton.button == Button1) input.push_back({HudInput::Kind::LeftDown, event.xbutton.x, event.xbutton.y});
          break;
        case ButtonRelease:
          if (event.xbutton.button == Button1) input.push_back({HudInput::Kind::LeftUp, event.xbutton.x, event.xbutton.y});
          break;
        case MotionNotify: input.push_back({HudInput::Kind::Move, event.xmotion.x, event.xmotion.y}); break;
        case DestroyNotify:
          if (event.xdestroywindow.window == window_) {
            window_ = 0;
            input.push_back({HudInput::Kind::Destroyed, 0, 0});
          }
          break;
        default: break;
      }
    }
    return alive;
  }

  // True does not promise that something came: a timeout or an interrupting signal gives true as
  // well. False means that the queue has no usable handle, poll() failed or the X connection
  // broke.
  bool wait(ThreadMessageQueue& queue, std::optional<std::chrono::milliseconds> timeout) override {
    // Events already read off the connection do not make its descriptor readable.
    if (XPending(display_) > 0) return true;
    std::array<pollfd, 2> fds{pollfd{static_cast<int>(queue.wait_handle()), POLLIN, 0},
                              pollfd{ConnectionNumber(display_), POLLIN, 0}};
    if (fds[0].fd < 0) return false;
    // No timeout becomes -1, which poll() takes as no limit; otherwise 90000 ms is cut to 60000
    // and -5 becomes 0.
    const int ms = timeout ? static_cast<int>(std::clamp<std::int64_t>(timeout->count(), 0, 60'000)) : -1;
    if (::poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) return false;
    return (fds[1].revents & (POLLERR | POLLHUP)) == 0;
  }

 private:
  void drop_image() {
    if (image_ != nullptr) {
      image_->data = nullptr;  // the pixels are ours, not Xlib's to free
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (gc_ != nullptr) XFreeGC(display_, gc_);
    gc_ = nullptr;
    if (pixmap_ != 0) {
      // The window lets go of the pixmap before it is freed. Once the window is gone the request
      // would raise BadWindow, hence the test.
      if (window_ != 0) XSetWindowBackgroundPixmap(display_, window_, 0);
      XFreePixmap(display_, pixmap_);
    }
    pixmap_ = 0;
  }

  Display* display_;
  Window root_ = 0;
  Window window_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  Colormap colormap_ = 0;
  Atom opacity_atom_ = 0;
  bool has_xfixes_ = false;
  XImage* image_ = nullptr;
  // Backs image_->data, so it must not be reallocated while image_ exists.
  std::vector<std::uint8_t> pixels_;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  std::int32_t image_width_ = 0;
  std::int32_t image_height_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t x_ = 0;
  std::int32_t y_ = 0;
  // Last opacity sent. Starting at 255 means that fully opaque frames set no property until
  // another value has been used.
  std::uint8_t alpha_ = 255;
};

}  // namespace

std::unique_ptr<HudWindow> open_system_hud_window(const HudWindowOptions& options) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  auto window = std::make_unique<X11HudWindow>(display, options);
  // The object already owns the connection, so returning here closes it through the destructor.
  if (!window->created()) return nullptr;
  return window;
}

}  // namespace drovara::platform
