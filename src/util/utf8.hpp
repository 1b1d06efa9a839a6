#pragma once
// UTF-8 checks and the lossy decoding used for text that arrives from outside
// (shared-memory text fields, environment values, file names).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace drovara::util {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every maximal ill-formed subpart by U+FFFD, as the
// Unicode standard recommends. Valid text passes unchanged.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);
std::string decode_utf8_lossy(std::string_view bytes);

// UTF-16 (Windows file names) as UTF-8, every unpaired surrogate replaced by U+FFFD.
std::string decode_utf16_lossy(std::u16string_view units);

// A file name as UTF-8 text for messages and status: on Windows the native UTF-16 name, on Linux
// the native bytes, each decoded lossily. Never throws, unlike path::string() on Windows.
std::string path_text(const std::filesystem::path& path);

// A fixed-width, NUL-padded text field: the bytes up to the first NUL (or the whole width
// when there is none), decoded lossily.
std::string fixed_text(const std::uint8_t* field, std::size_t width);

// Copies text into a fixed-width field: at most `width` bytes, the rest NUL. A text cut at the
// width is cut back to a whole UTF-8 character so the field never ends inside one.
void write_fixed_text(std::uint8_t* field, std::size_t width, std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not split a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// True for the code points of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t c);
// The text without leading and trailing Unicode white space. Ill-formed bytes count as
// non-blank, so they are never trimmed away.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace drovara::util
