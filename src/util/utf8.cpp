/*
 * Checks, decodes, cuts and trims text at the level of single UTF-8 sequences. One classifier,
 * sequence_length, decides what is well formed, and the validity check, the lossy decoder and the
 * trimmer walk the bytes with it. UTF-16 input has its own path, which pairs surrogates and
 * encodes each code point. Path names and fixed-width fields are reduced to one of these decoders.
 */
#include "util/utf8.hpp"

#include <cstring>

namespace drovara::util {
namespace {

// U+FFFD in its three-byte UTF-8 form.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at p (1..4), or 0 when it is ill-formed; in that case
// `subpart` receives the length of the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(const std::uint8_t* p, std::size_t avail, std::size_t& subpart) {
  // Reads p[0] unconditionally, so callers must pass at least one byte.
  const std::uint8_t b0 = p[0];
  subpart = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Range allowed for the second byte, narrowed below for four lead bytes: E0 and F0 would
  // otherwise admit overlong forms, ED surrogates, and F4 code points above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the ill-formed
  // case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= avail) return 0;
    const std::uint8_t b = p[i];
    const std::uint8_t l = (i == 1) ? lo : 0x80;
    const std::uint8_t h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Counts the bytes accepted so far. For E2 82 41 the third byte fails with subpart at 2, so
    // the decoder writes one replacement and resumes at 41, the letter A.
    subpart = i + 1;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    // Runs of ASCII, eight bytes at a time: protocol lines are kilobytes of little else.
    if (n - i >= 8) {
      // memcpy reads the eight bytes without needing p + i to be aligned.
      std::uint64_t eight = 0;
      std::memcpy(&eight, p + i, 8);
      // A byte of 80 or above has its top bit set; one such byte sends the loop to the sequence
      // check below.
      if ((eight & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t sub;
    const std::size_t len = sequence_length(p + i, n - i, sub);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    std::size_t sub;
    const std::size_t len = sequence_length(bytes.data() + i, n - i, sub);
    if (len == 0) {
      out += kReplacement;
      // sub is at least 1, so the loop advances on ill-formed input too.
      i += sub;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    }
  }
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  return decode_utf8_lossy(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string decode_utf16_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  // Appends one code point as one to four bytes; U+20AC becomes E2 82 AC.
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 10000 + F400 + 200 = 1F600 in hexadecimal. The
      // extra step then skips the low half.
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

namespace {

// The path's native string type picks the overload, so one of the two goes unused on each
// platform.
[[maybe_unused]] std::string native_text(const std::string& bytes) { return decode_utf8_lossy(std::string_view(bytes)); }
[[maybe_unused]] std::string native_text(const std::wstring& units) {
  return decode_utf16_lossy(std::u16string(units.begin(), units.end()));
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return native_text(path.native()); }

std::string fixed_text(const std::uint8_t* field, std::size_t width) {
  const void* nul = std::memchr(field, 0, width);
  // Without a NUL the whole width is text, which matches a field that write_fixed_text has filled
  // completely.
  const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field) : width;
  return decode_utf8_lossy(std::span(field, len));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void write_fixed_text(std::uint8_t* field, std::size_t width, std::string_view text) {
  // Clearing the whole field first supplies the padding and removes any longer text it held
  // before.
  std::memset(field, 0, width);
  const std::string_view cut = utf8_prefix(text, width);
  std::memcpy(field, cut.data(), cut.size());
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  // first == n means that no non-blank character has been found yet.
  std::size_t first = n, end = 0, i = 0;
  while (i < n) {
    std::size_t sub;
    const std::size_t len = sequence_length(p + i, n - i, sub);
    bool blank = false;
    if (len > 0) {
      // The mask strips the length bits of the lead byte: E3 80 80 has len 3, mask 0F, and yields
      // 3000, an ideographic space.
      char32_t c = len == 1 ? p[i] : static_cast<char32_t>(p[i] & (0x7F >> len));
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
      blank = is_unicode_whitespace(c);
    }
    const std::size_t step = len > 0 ? len : sub;
    if (!blank) {
      if (first == n) first = i;
      // Moves with each non-blank character, so blanks inside the text stay and only the trailing
      // run is left out.
      end = i + step;
    }
    i += step;
  }
  // Blank or empty input gives an empty view that still points into text.
  if (first == n) return text.substr(0, 0);
  return text.substr(first, end - first);
}

}  // namespace drovara::util
