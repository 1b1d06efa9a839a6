// The quick reader of protocol lines reads what it reads exactly as the JSON library does, and
// leaves everything else to the library, so a line reads the same, or fails with the same words,
// either way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/protocol.hpp"
#include "service/quick_json_reader.hpp"
#include "same_json.hpp"
#include "util/json.hpp"

namespace drovara::service {
namespace {

using util::Json;

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::vector<std::string> read_cases() {
  return {
      R"({"a":1,"b":-1,"c":1.5,"d":-0,"e":1e3,"f":-2.5E-3,"g":0})",
      R"({"max":18446744073709551615,"min":-9223372036854775808})",
      R"({"x":0.1,"y":5e-324,"z":1.7976931348623157e308,"w":-0.0,"v":123456789.12345678})",
      R"({"s":"tab\t nl\n quote\" slash\/ back\\ \u00e9 \ud83d\ude00 \u0000 end","k\u00e9y":"é"})",
      R"({"list":[true,false,null,[],{}],"o":{"a":{"b":{"c":[1,[2,[3]]]}}}})",
      R"({"a":1,"a":"last one wins"})",
      // Keys out of order and repeated inside nested objects; containers of every length.
      R"({"o":{"b":1,"a":2,"b":{"z":[],"y":[1]}},"a":[[],[1],[1,2],[1,2,3,{"k":"v","j":null}]],"e":{}})",
      R"({"objects":[{"x":1.5,"y":-2},{"x":0.25,"y":3}],"after":true})",
      // Escapes shorten a text where it stands; what follows must still read whole.
      R"({"s":"\u00e9\n\"\\","n":12,"t":"\ud83d\ude00x","u":"\u0041\u0042","m":-7})",
      " \t\r\n{ \"spaced\" : [ 1 , 2 ] }\r\n",
      R"({})",
      "{\"deep\":" + nested(kMaxJsonDepth - 2) + "}",
  };
}

TEST(QuickJsonReader, ReadsWhatTheLibraryReadsWithTheSameValuesAndKinds) {
  for (const auto& text : read_cases()) {
    SCOPED_TRACE(text);
    const auto library = util::parse_json(text);
    ASSERT_TRUE(library) << library.error().message;
    const auto quick = read_json_quickly(text, kMaxJsonDepth);
    ASSERT_TRUE(quick.has_value());
    expect_same(*quick, *library);
  }
}

// Each of these the quick reader leaves to the library, which reads some of them (a BOM, a number
// too small for a double) and refuses the others with its own words.
std::vector<std::string> left_cases() {
  return {
      std::string("{\"a\":1}\0{", 9),
      R"({"n":18446744073709551616})",
      R"({"n":-9223372036854775809})",
      R"({"n":1e400})",
      R"({"n":1e-400})",
      R"({"s":"\udc00"})",
      R"({"\udfff":1})",
      R"({"s":"\ud800"})",
      "{\"s\":\"\xED\xA0\x80\"}",
      "{\"s\":\"\xC0\xAF\"}",
      "{\"s\":\"\xF5\x80\x80\x80\"}",
      "\xEF\xBB\xBF{\"bom\":1}",
      R"({"a":1,})",
      R"({"a":NaN})",
      "{\"a\":\"raw\ttab\"}",
      "// comment\n{}",
      R"({"a":1} {"b":2})",
      R"({"a":01})",
      "",
      "{\"deep\":" + nested(kMaxJsonDepth - 1) + "}",
  };
}

// A string whose last bytes start a multi-byte sequence that the text cuts short: the check of
// the sequence once read on past the end of the reader's copy (AddressSanitizer reports a heap
// overflow). Each cut comes with and without a line feed, at the end of the line and of a string.
TEST(QuickJsonReader, LeavesATextEndingInACutSequenceToTheLibraryWithoutReadingPastIt) {
  const std::string found_by_fuzzing = "\"?" + std::string(30, 'O') + "\xf3\n";
  std::vector<std::string> cases{found_by_fuzzing};
  for (const std::string cut : {"\xc3", "\xe2\x82", "\xe2", "\xf0\x9f\x98", "\xf3", "\xf4\x8f"}) {
    for (const std::string& text : {"\"" + cut, "\"" + cut + "\n", "{\"s\":\"" + cut, "{\"" + cut}) {
      cases.push_back(text);
    }
  }
  QuickJsonReader kept;
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_json_quickly(text, kMaxJsonDepth).has_value());
    EXPECT_FALSE(kept.read(text, kMaxJsonDepth).has_value());
    Json read;
    const auto outcome = parse_message(text, read);
    EXPECT_EQ(outcome.status, ReadStatus::invalid);
    EXPECT_TRUE(outcome.error.starts_with("invalid JSON: ")) << outcome.error;
  }
}

TEST(QuickJsonReader, LeavesToTheLibraryWhatItCannotReadAlike) {
  for (const auto& text : left_cases()) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_json_quickly(text, kMaxJsonDepth).has_value());
    // The line reads as the library alone would read it.
    Json read;
    const auto outcome = parse_message(text, read);
    if (util::json_nesting_depth(text, kMaxJsonDepth) >= kMaxJsonDepth) {
      EXPECT_EQ(outcome.status, ReadStatus::invalid);
      continue;
    }
    const auto library = util::parse_json(text);
    if (library && library->is_object()) {
      ASSERT_EQ(outcome.status, ReadStatus::message);
      expect_same(read, *library);
    } else {
      EXPECT_EQ(outcome.status, ReadStatus::invalid);
      if (!library) {
        EXPECT_EQ(outcome.error, "invalid JSON: " + library.error().message);
      }
    }
  }
}

// A connection's reader keeps its buffers from line to line: each line reads as with a fresh
// reader, after a line it read, a line it left part way through, or a longer one.
TEST(QuickJsonReader, AKeptReaderReadsEachLineAsAFreshOneWhateverCameBefore) {
  QuickJsonReader kept;
  const auto left = left_cases();
  const auto read = read_cases();
  for (std::size_t i = 0; i < left.size() + read.size(); ++i) {
    for (const std::string& text : {left[i % left.size()], read[i % read.size()]}) {
      SCOPED_TRACE(text);
      const auto fresh = read_json_quickly(text, kMaxJsonDepth);
      const auto again = kept.read(text, kMaxJsonDepth);
      ASSERT_EQ(again.has_value(), fresh.has_value());
      if (fresh) expect_same(*again, *fresh);
      Json through_kept;
      Json through_fresh;
      const auto outcome = parse_message(text, through_kept, kept);
      const auto expected = parse_message(text, through_fresh);
      EXPECT_EQ(outcome.status, expected.status);
      EXPECT_EQ(outcome.error, expected.error);
      if (expected.status == ReadStatus::message) expect_same(through_kept, through_fresh);
    }
  }
}

}  // namespace
}  // namespace drovara::service
