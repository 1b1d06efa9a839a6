#pragma once
// The plug-in's log routine: every line goes to the game's log callback with the "[tarvossa] "
// prefix, cut to what the game's 384-byte line buffer holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "plugin/sdk/game_sdk.h"

namespace drovara::plugin {

inline constexpr std::size_t kLogBufferSize = 384;
inline constexpr std::string_view kLogPrefix = "[tarvossa] ";

// The line handed to the game: prefix and message, NUL bytes of the message shown as spaces,
// at most kLogBufferSize - 1 bytes (a longer message is cut, even inside a character).
std::string log_line(std::string_view message);

// Does nothing when `callback` is null. Never throws and never allocates.
void log(scs_log_t callback, std::uint32_t level, std::string_view message) noexcept;

// Formats into a fixed buffer (no allocation) and logs.
template <class... Args>
void logf(scs_log_t callback, std::uint32_t level, fmt::format_string<Args...> format, Args&&... args) noexcept {
  if (callback == nullptr) return;
  char text[kLogBufferSize];
  try {
    const auto r = fmt::format_to_n(text, sizeof text, format, std::forward<Args>(args)...);
    log(callback, level, std::string_view(text, r.size < sizeof text ? r.size : sizeof text));
  } catch (...) {
    // A format failure costs the line, never the game's call.
  }
}

// Text from the SDK as UTF-8: invalid byte sequences become U+FFFD, a null pointer is empty.
std::string sdk_text(const char* text);

}  // namespace drovara::plugin
