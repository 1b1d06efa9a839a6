#pragma once
// System-wide hotkeys delivered to one thread. The thread that opens them registers key
// combinations (RegisterHotKey's modifier bits and virtual-key codes) and reads each press as a
// kMsgHotkey message, the hotkey id in `w`, among the other messages of its own queue.
// Windows: RegisterHotKey without a window. Linux: key grabs on the X root window over a display
// connection of the thread's own. HotkeyRegistry: an in-process keyboard for tests.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/thread_messages.hpp"

namespace drovara::platform {

inline constexpr std::uint32_t kHotkeyModAlt = 0x0001;
inline constexpr std::uint32_t kHotkeyModControl = 0x0002;
inline constexpr std::uint32_t kHotkeyModShift = 0x0004;
inline constexpr std::uint32_t kHotkeyModWin = 0x0008;
inline constexpr std::uint32_t kHotkeyModNoRepeat = 0x4000;  // holding the keys down gives one press

// Used by the one thread that opened it; registrations end with it.
class GlobalHotkeys {
 public:
  virtual ~GlobalHotkeys() = default;
  // False when another program owns the combination or this system cannot name its key.
  virtual bool register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) = 0;
  // An id that is not registered is no error.
  virtual void unregister_hotkey(int id) = 0;
  // Blocks until `queue` (the calling thread's) holds a message or a registered combination is
  // pressed; a press reads as {kMsgHotkey, id, 0}. A failed wait reads as a quit message.
  virtual ThreadMessage next_message(ThreadMessageQueue& queue) = 0;
};

// The system's hotkeys for the calling thread; none when it has none (no X display).
std::unique_ptr<GlobalHotkeys> open_system_hotkeys();

// A keyboard inside the process: registrations per thread, presses posted to the registering
// thread's queue as the system would. Combinations compare without kHotkeyModNoRepeat.
class HotkeyRegistry {
 public:
  HotkeyRegistry();
  // Hotkeys of the calling thread in this registry.
  std::unique_ptr<GlobalHotkeys> open();
  // Another program holds the combination: registering it fails.
  void own_elsewhere(std::uint32_t modifiers, std::uint32_t vk);
  // The combination goes down; `repeat` is the keyboard's auto-repeat of a key held down, which
  // a registration with kHotkeyModNoRepeat does not see. True when a press was posted.
  bool press(std::uint32_t modifiers, std::uint32_t vk, bool repeat = false);
  // Registered combinations, for tests; and whether one of them is this combination.
  std::size_t registered() const;
  bool holds(std::uint32_t modifiers, std::uint32_t vk) const;

  struct Entry {
    const void* owner = nullptr;
    MessageThreadId thread = 0;
    int id = 0;
    std::uint32_t modifiers = 0;  // with kHotkeyModNoRepeat as registered
    std::uint32_t vk = 0;
  };
  struct State {
    mutable std::mutex mu;
    std::vector<Entry> entries;
    std::vector<Entry> elsewhere;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drovara::platform
