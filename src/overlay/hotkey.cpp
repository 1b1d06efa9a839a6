#include "overlay/hotkey.hpp"

#include <chrono>
#include <thread>

#include <charconv>
#include <vector>

#include "util/utf8.hpp"

namespace drovara::overlay {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint32_t> modifier_bit(std::string_view word) {
  if (word == "alt" || word == "menu") return kModAlt;
  if (word == "ctrl" || word == "control") return kModControl;
  if (word == "shift") return kModShift;
  if (word == "win" || word == "super") return kModWin;
  return std::nullopt;
}

// F1..F24 from the digits after the "f": an unsigned 32-bit decimal, leading zeros and one
// leading "+" allowed.
std::optional<std::uint32_t> function_key(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (n < 1 || n > 24) return std::nullopt;
  return 111 + n;
}

std::optional<std::uint32_t> key_code(std::string_view key) {
  if (key.size() == 1) {
    const char c = key.front();
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);
    return std::nullopt;
  }
  if (key == "tab") return 0x09;
  if (key == "enter" || key == "return") return 0x0D;
  if (key == "esc" || key == "escape") return 0x1B;
  if (key == "space") return 0x20;
  if (key.front() == 'f') return function_key(key.substr(1));
  return std::nullopt;
}

}  // namespace

std::optional<HotkeyBinding> parse_hotkey(std::string_view text) {
  text = util::trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  std::uint32_t modifiers = 0;
  std::optional<std::string> key;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view piece =
        util::trim_unicode_whitespace(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (piece.empty()) return std::nullopt;
    const std::string word = ascii_lower(piece);
    if (auto bit = modifier_bit(word)) {
      modifiers |= *bit;
    } else {
      if (key) return std::nullopt;
      key = word;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return std::nullopt;
  const auto vk = key_code(*key);
  if (!vk) return std::nullopt;
  return HotkeyBinding{kModNoRepeat | modifiers, *vk};
}

void update_hotkey_bindings(HotkeyThreadHandle& handle, const HotkeyTexts& texts) {
  // The lock is held across the post, so the thread reads a complete set when it rebinds.
  std::lock_guard lock(handle.bindings->mu);
  if (handle.bindings->texts == texts) return;
  handle.bindings->texts = texts;
  handle.thread_id->post(platform::kMsgRebindHotkeys);
}

void stop_hotkey_thread(HotkeyThreadHandle& handle) {
  if (!handle.join) {
    handle.thread_id->post(platform::kMsgQuit);
    return;
  }
  std::thread thread = std::move(*handle.join);
  handle.join.reset();
  // The thread clears its id as it ends. A post can fail (a full or busy system queue), so the
  // quit goes out again until the thread has ended: the join below must always return.
  while (handle.thread_id->load() != 0) {
    handle.thread_id->post(platform::kMsgQuit);
    for (int i = 0; i < 20 && handle.thread_id->load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (thread.joinable()) thread.join();
}

}  // namespace drovara::overlay
