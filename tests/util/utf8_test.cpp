/*
 * Checks the text helpers on literal bytes: lossy decoding of UTF-8 and UTF-16, path names as
 * UTF-8, fixed-size text fields, strict validation and trimming. Lossy decoding puts U+FFFD in
 * place of what it cannot decode, while validation only answers yes or no, so several of the same
 * ill-formed sequences serve both. Inputs are written as byte escapes, which keeps them
 * independent of the source file's encoding.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace drovara::util {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

class LossyDecode : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyDecode, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(decode_utf8_lossy(GetParam().input), GetParam().expected);
}

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

// The count of replacements is the point. F4 may not be followed by 90, as that would pass
// U+10FFFF, so F4 and the three bytes after it each give one. F0 9F 98 is a correct start that
// merely ends early, so it gives one in total.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossyDecode,
    ::testing::Values(LossyCase{"plain", "plain"},
                      LossyCase{"\xC3\xA6\xC3\xB8\xC3\xA5", "\xC3\xA6\xC3\xB8\xC3\xA5"},
                      LossyCase{"fo\xFFo", "fo" + kFffd + "o"},
                      // A truncated three-byte sequence is one maximal subpart.
                      LossyCase{"a\xE2\x82z", "a" + kFffd + "z"},
                      // An overlong lead byte and a surrogate: each byte is its own subpart.
                      LossyCase{"\xC0\xAF", kFffd + kFffd},
                      LossyCase{"\xED\xA0\x80", kFffd + kFffd + kFffd},
                      LossyCase{"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
                      LossyCase{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                      LossyCase{"\xF0\x9F\x98", kFffd}));

// A high surrogate counts only with a low one right after it. DC00 D800 is the wrong way round, so
// it gives two replacements, and a high one at the end of the text gives one.
TEST(Utf16Lossy, PairsBecomeOneCharacterAndStraySurrogatesReplacement) {
  struct Case {
    std::u16string input;
    std::string expected;
  } cases[] = {
      {u"plain", "plain"},
      {u"\u00e6\u20ac", "\xC3\xA6\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string{u'a', char16_t(0xD800), u'b'}, "a" + kFffd + "b"},
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, kFffd + kFffd},
      {std::u16string{u'x', char16_t(0xD83D)}, "x" + kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf16_lossy(c.input), c.expected) << c.expected;
}

TEST(PathText, NativeNamesAsUtf8) {
  EXPECT_EQ(path_text(std::filesystem::path("a") / "b.json"), (std::filesystem::path("a") / "b.json").string());
#ifdef _WIN32
  // A Windows name is made of 16-bit units, so its ill-formed case is a lone surrogate; elsewhere
  // it is made of bytes, and 0xFF serves instead.
  EXPECT_EQ(path_text(std::filesystem::path(std::wstring{L'a', wchar_t(0xD800)})), "a" + kFffd);
  EXPECT_EQ(path_text(std::filesystem::path(L"J\u00f6rg")), "J\xC3\xB6rg");
#else
  EXPECT_EQ(path_text(std::filesystem::path("a\xFF")), "a" + kFffd);
#endif
}

TEST(FixedText, StopsAtFirstNulOrTakesWholeField) {
  std::array<std::uint8_t, 16> field{};
  std::memcpy(field.data(), "eut2", 4);
  EXPECT_EQ(fixed_text(field.data(), field.size()), "eut2");
  // A full field has no terminating NUL, so the size alone must stop the read.
  field.fill('x');
  EXPECT_EQ(fixed_text(field.data(), field.size()), std::string(16, 'x'));
  field.fill(0);
  EXPECT_EQ(fixed_text(field.data(), field.size()), "");
}

TEST(FixedText, WriteCutsOnCharacterBoundary) {
  std::array<std::uint8_t, 4> field{};
  // "ab" and the first two-byte letter fill the four bytes exactly; the second letter is dropped.
  write_fixed_text(field.data(), field.size(), "ab\xC3\xA6\xC3\xB8");  // "abæø"
  EXPECT_EQ(fixed_text(field.data(), field.size()), "ab\xC3\xA6");
  // The letter would need bytes 3 and 4, but only byte 3 exists, so it is left out whole. Byte 3
  // still holds A6 from the write before and must be cleared, or it would show up as stray text.
  write_fixed_text(field.data(), field.size(), "abc\xC3\xA6");
  EXPECT_EQ(fixed_text(field.data(), field.size()), "abc");
  EXPECT_EQ(field[3], 0);
}

TEST(Utf8Valid, RejectsIllFormed) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA6j"));
  EXPECT_FALSE(is_valid_utf8("h\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
}

// Long runs of ASCII are skipped eight bytes at a time: a sequence on either side of such a run,
// or across its end, is checked all the same.
TEST(Utf8Valid, ChecksWhatFollowsOrEndsALongAsciiRun) {
  // In "1234567\xC3\xA6" the lead byte is the last of the first eight and its continuation the
  // first of the next. The literals are split after some escapes because a hex escape would
  // otherwise swallow the digits or letters a to f that follow.
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"12345678", true},
      {"1234567890abcdef\xC3\xA6", true},
      {"1234567\xC3\xA6" "9abcdefgh", true},
      {"\xF0\x9F\x98\x80" "12345678abcdefgh", true},
      {"12345678\xC0\xAF", false},
      {"1234567\xC3", false},
      {"12345678abcdefg\xED\xA0\x80", false},
      {"12345678abcdefgh\xF5\x80\x80\x80", false},
      {"12345678abcdefgh\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace drovara::util

// U+200B shares its first two bytes, E2 80, with real blanks such as U+2003, so the whole
// character has to be decoded before it is judged. In "\xFF " the blank goes although the byte
// before it is ill-formed.
TEST(TrimWhitespace, TrimsUnicodeBlanksOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n a b \r", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},            // no-break space, ideographic space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not White_Space
      {"\xFF ", "\xFF"},                         // ill-formed bytes stay
      {"\xC3\xA5", "\xC3\xA5"},
  };
  for (const auto& c : cases) EXPECT_EQ(drovara::util::trim_unicode_whitespace(c.in), c.out) << c.in;
}
