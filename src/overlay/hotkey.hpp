#pragma once
// Global hotkey texts such as "ctrl+alt+a" as the RegisterHotKey modifier bits and virtual-key
// code, and the control center's two operations on its hotkey thread.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "overlay/thread_slot.hpp"
#include "platform/hotkeys.hpp"

namespace drovara::overlay {

inline constexpr std::uint32_t kModAlt = platform::kHotkeyModAlt;
inline constexpr std::uint32_t kModControl = platform::kHotkeyModControl;
inline constexpr std::uint32_t kModShift = platform::kHotkeyModShift;
inline constexpr std::uint32_t kModWin = platform::kHotkeyModWin;
inline constexpr std::uint32_t kModNoRepeat = platform::kHotkeyModNoRepeat;

struct HotkeyBinding {
  std::uint32_t modifiers = 0;  // kMod* bits, always with kModNoRepeat
  std::uint32_t vk = 0;         // Windows virtual-key code
  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// None for a text that names no key, two keys, an empty piece or an unknown word.
std::optional<HotkeyBinding> parse_hotkey(std::string_view text);

// The four hotkey texts in the order engage, release all, limiter, curve.
using HotkeyTexts = std::array<std::string, 4>;

// The texts under their lock, shared with the hotkey thread, which reads them when it registers.
struct HotkeyBindings {
  std::mutex mu;  // taken before the thread-id slot's lock
  HotkeyTexts texts;
};

struct HotkeyThreadHandle {
  std::shared_ptr<HotkeyBindings> bindings = std::make_shared<HotkeyBindings>();
  std::shared_ptr<ThreadIdSlot> thread_id = std::make_shared<ThreadIdSlot>();
  std::optional<std::thread> join;  // taken when joined
};

// Stores the texts and posts one rebind message when any of them changed.
void update_hotkey_bindings(HotkeyThreadHandle& handle, const HotkeyTexts& texts);
// Posts a quit to a running thread, then joins it when the join handle is still held.
void stop_hotkey_thread(HotkeyThreadHandle& handle);

}  // namespace drovara::overlay
