/*
 * Measures and cuts text by the bytes it takes once written inside a JSON string, not by its
 * length in memory. bounded_text first makes the text valid UTF-8, returns it whole if it fits,
 * and otherwise copies whole characters into a budget that leaves room for the ellipsis.
 * optional_text adds the null case.
 */
#include "drive/status_limits.hpp"

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace drovara::drive {
namespace {

// Three bytes in UTF-8, none of them escaped, so its size() is also its JSON cost.
constexpr std::string_view kEllipsis = "\u2026";

std::size_t escaped_byte_size(unsigned char c) {
  switch (c) {
    // These have a short escape of a backslash and one character. Bytes of multi-byte characters
    // count one each, as they are written unescaped.
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return c < 0x20 ? 6 : 1;  // other control characters as \u00XX
  }
}

// Length of the UTF-8 sequence led by `lead` in valid text.
std::size_t sequence_length(unsigned char lead) {
  // Tested from the highest lead down: 0xE2 fails the 0xF0 test, passes 0xE0 and gives 3. A
  // continuation byte would wrongly give 2, so callers must stand on a character's first byte.
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::size_t json_escaped_size(std::string_view valid_utf8) {
  std::size_t n = 0;
  for (const char c : valid_utf8) n += escaped_byte_size(static_cast<unsigned char>(c));
  return n;
}

std::string bounded_text(std::string_view text, std::size_t max_json_bytes) {
  std::string valid = util::decode_utf8_lossy(text);
  if (json_escaped_size(valid) <= max_json_bytes) return valid;
  // A bound of 128 leaves 125 bytes for text. A bound below three has no room for the ellipsis,
  // and text that does not fit then becomes empty.
  const std::size_t budget = max_json_bytes >= kEllipsis.size() ? max_json_bytes - kEllipsis.size() : 0;
  std::size_t used = 0;
  std::size_t cut = 0;
  while (cut < valid.size()) {
    const auto lead = static_cast<unsigned char>(valid[cut]);
    const std::size_t len = sequence_length(lead);
    const std::size_t cost = len == 1 ? escaped_byte_size(lead) : len;
    // Stops before the character that would overrun, so neither a sequence nor an escape is split.
    if (used + cost > budget) break;
    used += cost;
    cut += len;
  }
  valid.resize(cut);
  if (max_json_bytes >= kEllipsis.size()) valid += kEllipsis;
  return valid;
}

util::Json optional_text(const std::optional<std::string>& text, std::size_t max_json_bytes) {
  return text ? util::Json(bounded_text(*text, max_json_bytes)) : util::Json(nullptr);
}

}  // namespace drovara::drive
