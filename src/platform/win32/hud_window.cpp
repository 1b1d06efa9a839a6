/*
 * Shows a topmost layered window painted from a BGRA buffer and hands its mouse input back as a
 * queue. present copies the pixels into a cached bitmap and passes that to UpdateLayeredWindow;
 * the window procedure finds the object through a thread-local pointer and queues input, which
 * take_input collects after pumping messages. Creation, pumping and destruction belong on one
 * thread, as the window's messages and the thread-local state do. That pointer holds one object,
 * so a thread serves one HUD window at a time.
 */
#include "platform/hud_window.hpp"

#include <windows.h>

#include <cstring>

#include "platform/win32/wide.hpp"

namespace drovara::platform {
namespace {

class Win32HudWindow;

// The window procedure runs on the HUD thread (from DispatchMessageW, or inside a call such as
// SetWindowPos): it only queues the mouse input, which the thread handles after dispatching. The
// click-through flag stays apart so that WM_NCHITTEST answers without the window object.
thread_local Win32HudWindow* t_hud_window = nullptr;
thread_local bool t_hud_click_through = false;

// The extended style bits set_click_through manages; it leaves bits outside this mask as they
// were.
constexpr LONG_PTR kHudStyleBits = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST;

LRESULT CALLBACK hud_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

class Win32HudWindow final : public HudWindow {
 public:
  explicit Win32HudWindow(const HudWindowOptions& options) {
    // Both thread-locals are set before CreateWindowExW, which already sends messages to the
    // window procedure.
    t_hud_window = this;
    t_hud_click_through = options.click_through;
    const std::wstring class_name = win32::widen(options.class_name);
    const std::wstring title = win32::widen(options.title);
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = hud_window_proc;
    wc.hInstance = module;
    wc.lpszClassName = class_name.c_str();
    (void)RegisterClassExW(&wc);  // a class already registered stays in use
    DWORD ex_style = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE;
    if (options.click_through) ex_style |= WS_EX_TRANSPARENT;
    hwnd_ = CreateWindowExW(ex_style, class_name.c_str(), title.c_str(), WS_POPUP, options.x, options.y,
                            options.width, options.height, nullptr, nullptr, module, nullptr);
  }

  ~Win32HudWindow() override {
    if (hwnd_ != nullptr) {
      // DestroyWindow sends WM_DESTROY before it returns, which leads to destroyed(). The flag
      // stops this intended end from being queued as Destroyed, and t_hud_window is cleared only
      // afterwards so the message still finds the object.
      destroying_ = true;
      DestroyWindow(hwnd_);
    }
    drop_dib();
    if (t_hud_window == this) t_hud_window = nullptr;
  }

  bool created() const { return hwnd_ != nullptr; }
  // Called on WM_DESTROY. With hwnd_ null, present returns false and show, hide and move do
  // nothing, so no stale handle is used.
  void destroyed() {
    hwnd_ = nullptr;
    if (!destroying_) input_.push_back({HudInput::Kind::Destroyed, 0, 0});
  }
  void queue_input(HudInput input) { input_.push_back(input); }

  // The flag and the style work together: HTTRANSPARENT passes the mouse on only to windows of the
  // same thread, while WS_EX_TRANSPARENT on a layered window lets it through to other programs.
  void set_click_through(bool on) override {
    t_hud_click_through = on;
    if (hwnd_ == nullptr) return;
    LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
    style &= ~kHudStyleBits;
    style |= on ? kHudStyleBits : (kHudStyleBits & ~static_cast<LONG_PTR>(WS_EX_TRANSPARENT));
    SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, style);
  }

  bool present(std::span<const std::uint8_t> bgra, std::int32_t width, std::int32_t height, std::int32_t x,
               std::int32_t y, std::uint8_t alpha) override {
    if (hwnd_ == nullptr || width < 1 || height < 1) return false;
    // Four bytes a pixel: 200 x 50 needs 40,000. A longer buffer is accepted and its tail ignored.
    // The factors are widened first so that the product is not computed in 32-bit signed
    // arithmetic.
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (bgra.size() < bytes) return false;
    // The bitmap is reused while the size stays the same, so only a resize pays for new GDI
    // objects.
    if (mem_dc_ == nullptr || dib_width_ != width || dib_height_ != height) {
      drop_dib();
      if (!make_dib(width, height)) return false;
    }
    // Rows of a 32-bit DIB have no padding, so one copy fits the whole picture.
    std::memcpy(bits_, bgra.data(), bytes);
    POINT at{x, y};
    SIZE size{width, height};
    POINT source{0, 0};
    // AC_SRC_ALPHA expects colours already multiplied by their own alpha; the alpha argument then
    // fades the whole picture on top of that.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA};
    UpdateLayeredWindow(hwnd_, nullptr, &at, &size, mem_dc_, &source, 0, &blend, ULW_ALPHA);
    // Keeps the HUD above other topmost windows.
    SetWindowPos(hwnd_, HWND_TOPMOST, x, y, width, height, SWP_NOACTIVATE);
    return true;
  }

  // SW_SHOWNA shows the window without activating it, so the focus stays where it was.
  void show() override {
    if (hwnd_ != nullptr) ShowWindow(hwnd_, SW_SHOWNA);
  }
  void hide() override {
    if (hwnd_ != nullptr) ShowWindow(hwnd_, SW_HIDE);
  }
  void move(std::int32_t x, std::int32_t y) override {
    if (hwnd_ != nullptr) SetWindowPos(hwnd_, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  }

  // The high bit means the button is down now, wherever the pointer is, so a release outside the
  // HUD is noticed too.
  bool left_button_down() override { return (static_cast<unsigned short>(GetAsyncKeyState(VK_LBUTTON)) & 0x8000U) != 0; }

  // The virtual screen's origin is negative when a monitor lies left of or above the primary one.
  ScreenMetrics screen_metrics() override {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN),
            GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }

  // The null window filter also takes messages posted to the thread itself. WM_QUIT ends the
  // pumping and gives false, yet input queued by then is still appended to the caller's vector.
  bool take_input(ThreadMessageQueue&, std::vector<HudInput>& input) override {
    bool alive = true;
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != 0) {
      if (msg.message == WM_QUIT) {
        alive = false;
        break;
      }
      // A wake-up has no window and dispatches to nothing: it only ended the wait.
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    input.insert(input.end(), input_.begin(), input_.end());
    input_.clear();
    return alive;
  }

  // MWMO_INPUTAVAILABLE returns at once for messages already seen but not removed; without it the
  // wait could sleep past them. A timeout counts as success too, so true does not promise a
  // message.
  bool wait(ThreadMessageQueue&, std::optional<std::chrono::milliseconds> timeout) override {
    const DWORD ms = timeout ? static_cast<DWORD>(timeout->count()) : INFINITE;
    return MsgWaitForMultipleObjectsEx(0, nullptr, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE) != WAIT_FAILED;
  }

 private:
  bool make_dib(std::int32_t width, std::int32_t height) {
    mem_dc_ = CreateCompatibleDC(nullptr);
    if (mem_dc_ == nullptr) return false;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    dib_ = CreateDIBSection(mem_dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // drop_dib copes with a half-built state, here a DC with no bitmap selected by this class.
    if (dib_ == nullptr || bits == nullptr) {
      drop_dib();
      return false;
    }
    // The DC's original bitmap is kept because it must be selected back before dib_ can be
    // deleted.
    old_bitmap_ = SelectObject(mem_dc_, dib_);
    bits_ = bits;
    dib_width_ = width;
    dib_height_ = height;
    return true;
  }

  // The order matters: GDI does not delete a bitmap while it is selected into a DC. Resetting the
  // members makes repeated calls harmless and has present build a new bitmap.
  void drop_dib() {
    if (mem_dc_ != nullptr && old_bitmap_ != nullptr) SelectObject(mem_dc_, old_bitmap_);
    if (dib_ != nullptr) DeleteObject(dib_);
    if (mem_dc_ != nullptr) DeleteDC(mem_dc_);
    mem_dc_ = nullptr;
    dib_ = nullptr;
    old_bitmap_ = nullptr;
    bits_ = nullptr;
    dib_width_ = 0;
    dib_height_ = 0;
  }

  HWND hwnd_ = nullptr;
  HDC mem_dc_ = nullptr;
  HBITMAP dib_ = nullptr;
  HGDIOBJ old_bitmap_ = nullptr;
  void* bits_ = nullptr;
  std::int32_t dib_width_ = 0;
  std::int32_t dib_height_ = 0;
  bool destroying_ = false;
  std::vector<HudInput> input_;
};

// Client coordinates can be negative, so the word is sign-extended: 0xFFFB becomes -5, not 65531.
std::int32_t signed_low_word(LPARAM l) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(l & 0xFFFF)); }
std::int32_t signed_high_word(LPARAM l) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((l >> 16) & 0xFFFF));
}

LRESULT CALLBACK hud_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_NCHITTEST: return t_hud_click_through ? HTTRANSPARENT : HTCLIENT;
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;  // the HUD never takes the focus
    case WM_DESTROY:
      if (t_hud_window != nullptr) t_hud_window->destroyed();
      return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: {
      // With no object to queue into, the message gets the default handling.
      if (t_hud_window == nullptr) break;
      const HudInput::Kind kind = message == WM_MOUSEMOVE     ? HudInput::Kind::Move
                                  : message == WM_LBUTTONDOWN ? HudInput::Kind::LeftDown
                                                              : HudInput::Kind::LeftUp;
      t_hud_window->queue_input({kind, signed_low_word(lparam), signed_high_word(lparam)});
      return 0;
    }
    default: break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

// On failure the half-made object is destroyed on return, which also clears t_hud_window.
std::unique_ptr<HudWindow> open_system_hud_window(const HudWindowOptions& options) {
  auto window = std::make_unique<Win32HudWindow>(options);
  if (!window->created()) return nullptr;
  return window;
}

}  // namespace drovara::platform
