#pragma once
// Size bounds of the status snapshot. The snapshot travels as one RPC line of at most 65535
// bytes of JSON text, so every text and list in it whose length comes from outside (the game,
// the guard, event messages, error texts) is bounded by the bytes it takes once written as JSON,
// escapes included. The worst case of every bound together is tested against the line limit.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"

namespace drovara::drive {

namespace status_limits {
// The longest JSON text of one RPC line, line feed excluded.
inline constexpr std::size_t kRpcLineBytes = 65535;

inline constexpr std::size_t kShortText = 128;     // ids, state words, reasons of one word
inline constexpr std::size_t kVerdictText = 384;   // the guard's reason and diagnostic texts
inline constexpr std::size_t kMessageText = 512;   // one event line, one status message
inline constexpr std::size_t kPathText = 1024;     // the tuning file path
inline constexpr std::size_t kMaxTrailerBoxes = 8;
inline constexpr std::size_t kMaxPreviewPoints = 32;  // the route sampler's own limit
inline constexpr std::size_t kLogLines = 8;
}  // namespace status_limits

// The text as it will be written (ill-formed UTF-8 replaced by U+FFFD), cut at a character
// boundary so that its JSON string form, quotes excluded, takes at most `max_json_bytes`; a cut
// text ends in "…". Text that fits passes unchanged.
std::string bounded_text(std::string_view text, std::size_t max_json_bytes);
// The bounded text, or JSON null when there is none.
util::Json optional_text(const std::optional<std::string>& text, std::size_t max_json_bytes);

// The bytes the text takes inside a JSON string as written by the program (quotes excluded).
std::size_t json_escaped_size(std::string_view valid_utf8);

}  // namespace drovara::drive
