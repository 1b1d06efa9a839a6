/*
 * Turns key combinations into passive grabs on the X root window and hands their presses to the
 * owning thread along with its other messages. Registration translates the virtual key to a
 * keycode, grabs it once per lock-key state and waits for the server's verdict. next_message then
 * alternates between the thread's queue and the X connection, matching key events against the
 * recorded grabs. The set of keys currently down separates a first press from auto-repeat.
 */
#include "platform/hotkeys.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>

// Xlibint.h (for the per-display error hook) defines min and max as macros: the standard
// headers come first.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/keysym.h>
#include <poll.h>
#undef min
#undef max

namespace drovara::platform {
namespace {

// The X keysym of a virtual-key code as the hotkey parser produces them.
KeySym keysym_of(std::uint32_t vk) {
  // Uses the lower-case keysyms, the ones a letter key gives without Shift: 'C' is 'A' + 2 and
  // becomes XK_c.
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  // Function keys are consecutive in both numberings: 0x7B is 11 past 0x70 and gives XK_F12.
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x09: return XK_Tab;
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    default: return NoSymbol;
  }
}

unsigned int x_modifiers(std::uint32_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kHotkeyModAlt) mask |= Mod1Mask;
  if (modifiers & kHotkeyModControl) mask |= ControlMask;
  if (modifiers & kHotkeyModShift) mask |= ShiftMask;
  if (modifiers & kHotkeyModWin) mask |= Mod4Mask;
  return mask;
}

// The modifiers that take part in matching. Caps Lock and Num Lock bits are masked out of an
// event, so they do not stop a combination from being recognised.
constexpr unsigned int kComparedModifiers = Mod1Mask | ControlMask | ShiftMask | Mod4Mask;

// Errors of the grabs arrive on this thread's own connection, while it waits in XSync; the hook
// is per display, so the window toolkit's connection and its handlers are untouched.
thread_local bool t_grab_refused = false;

int on_grab_error(Display*, xError* error, XExtCodes*, int*) {
  if (error->errorCode == BadAccess) t_grab_refused = true;
  return 1;  // handled: never the default handler, which would end the process
}

class X11Hotkeys final : public GlobalHotkeys {
 public:
  explicit X11Hotkeys(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
    // The extension is registered only to obtain a number under which an error hook can be
    // attached to this display.
    if (XExtCodes* codes = XAddExtension(display_)) XESetError(display_, codes->extension, on_grab_error);
    // Held keys then repeat as presses without releases between, so a repeat is recognisable.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    num_lock_ = num_lock_mask();
  }
  ~X11Hotkeys() override {
    for (const Grab& grab : grabs_) ungrab(grab);
    XCloseDisplay(display_);
  }

  bool register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) override {
    // An id has at most one grab. The old one goes first, so a failed registration leaves the id
    // unregistered.
    unregister_hotkey(id);
    const KeySym sym = keysym_of(vk);
    if (sym == NoSymbol) return false;
    const KeyCode code = XKeysymToKeycode(display_, sym);
    // The current keyboard layout has no key for this symbol.
    if (code == 0) return false;
    const Grab grab{id, code, x_modifiers(modifiers), (modifiers & kHotkeyModNoRepeat) != 0};
    t_grab_refused = false;
    for (unsigned int extra : lock_variants()) {
      XGrabKey(display_, code, grab.mask | extra, root_, False, GrabModeAsync, GrabModeAsync);
    }
    // XGrabKey only queues a request. The round trip brings back any refusal, so the flag is
    // meaningful only after it.
    XSync(display_, False);
    if (t_grab_refused) {
      // Another client owns the combination: whatever variants did succeed are given back.
      ungrab(grab);
      t_grab_refused = false;
      return false;
    }
    grabs_.push_back(grab);
    return true;
  }

  void unregister_hotkey(int id) override {
    const auto it = std::find_if(grabs_.begin(), grabs_.end(), [id](const Grab& g) { return g.id == id; });
    if (it == grabs_.end()) return;
    ungrab(*it);
    grabs_.erase(it);
  }

  ThreadMessage next_message(ThreadMessageQueue& queue) override {
    for (;;) {
      // Queued thread messages go before key presses, and the queue is looked at again after each
      // wake-up.
      if (auto m = queue.peek()) return *m;
      // Must be emptied before polling: Xlib may already have read events into its own buffer, for
      // instance during XSync, and poll sees only the socket.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (auto id = pressed_hotkey(event)) return {kMsgHotkey, static_cast<std::uintptr_t>(*id), 0};
      }
      std::array<pollfd, 2> fds{pollfd{static_cast<int>(queue.wait_handle()), POLLIN, 0},
                                pollfd{ConnectionNumber(display_), POLLIN, 0}};
      if (fds[0].fd < 0) return {kMsgQuit, 0, 0};
      // An interrupted poll is not a failure; the loop checks both sources again.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return {kMsgQuit, 0, 0};
      if (fds[1].revents & (POLLERR | POLLHUP)) return {kMsgQuit, 0, 0};
    }
  }

 private:
  struct Grab {
    int id;
    KeyCode code;
    unsigned int mask;
    bool no_repeat;
  };

  // X matches a grab's modifiers exactly, so Ctrl+K with Num Lock on is a different combination
  // from Ctrl+K alone. Each hotkey is therefore grabbed with neither lock, either one, and both.
  std::array<unsigned int, 4> lock_variants() const { return {0u, num_lock_, LockMask, num_lock_ | LockMask}; }

  void ungrab(const Grab& grab) {
    for (unsigned int extra : lock_variants()) XUngrabKey(display_, grab.code, grab.mask | extra, root_);
    // Waits until the server has processed the releases, so the combination is free for others on
    // return.
    XSync(display_, False);
  }

  // Finds which modifier bit Num Lock has on this keyboard. The map holds eight rows of
  // max_keypermod keycodes, and the row number is the bit: a match in row 4 gives 1 << 4, which is
  // Mod2Mask. That is also the fallback when no row matches.
  unsigned int num_lock_mask() {
    unsigned int mask = 0;
    const KeyCode num = XKeysymToKeycode(display_, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
      for (int m = 0; m < 8 && num != 0; ++m) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[m * map->max_keypermod + k] == num) mask = 1u << m;
        }
      }
      XFreeModifiermap(map);
    }
    return mask != 0 ? mask : Mod2Mask;
  }

  std::optional<int> pressed_hotkey(const XEvent& event) {
    if (event.type == KeyRelease) {
      down_.erase(event.xkey.keycode);
      return std::nullopt;
    }
    if (event.type != KeyPress) return std::nullopt;
    // insert fails when the keycode is already in the set, meaning that no release came since the
    // last press. This relies on detectable auto-repeat; with plain auto-repeat, releases in
    // between would make each repeat look new.
    const bool repeat = !down_.insert(event.xkey.keycode).second;
    const unsigned int mask = event.xkey.state & kComparedModifiers;
    for (const Grab& grab : grabs_) {
      if (grab.code != event.xkey.keycode || grab.mask != mask) continue;
      if (repeat && grab.no_repeat) return std::nullopt;
      return grab.id;
    }
    return std::nullopt;
  }

  Display* display_;
  Window root_;
  unsigned int num_lock_ = Mod2Mask;
  // Grabs that succeeded, with the lock bits left out of their masks.
  std::vector<Grab> grabs_;
  // Keycodes pressed and not yet released, as seen on this connection.
  std::set<unsigned int> down_;
};

}  // namespace

std::unique_ptr<GlobalHotkeys> open_system_hotkeys() {
  Display* display = XOpenDisplay(nullptr);
  // No display could be opened, so there are no hotkeys; otherwise the new object owns the
  // connection and closes it.
  if (display == nullptr) return nullptr;
  return std::make_unique<X11Hotkeys>(display);
}

}  // namespace drovara::platform
