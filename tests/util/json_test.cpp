/*
 * Fixes the exact text the JSON helpers produce, from number forms and key order to indentation
 * and replaced bytes, and the way parse failures are reported. It also contrasts two plain number
 * formatters: one drops a trailing .0, the other keeps it.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace drovara::util {
namespace {

TEST(JsonNumbers, FormsMatchTheFileConventions) {
  EXPECT_EQ(dump_compact(json_number(36.0)), "36.0");
  // The float is widened to double before printing, so its rounding error becomes visible.
  EXPECT_EQ(dump_compact(json_number(0.1f)), "0.10000000149011612");
  // JSON has no form for NaN or infinity, so null stands in for them.
  EXPECT_EQ(dump_compact(json_number(std::nan(""))), "null");
  EXPECT_EQ(dump_compact(json_number(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(dump_compact(json_number(-std::numeric_limits<float>::infinity())), "null");
  EXPECT_EQ(dump_compact(Json(std::uint8_t{1})), "1");
  EXPECT_EQ(dump_compact(Json(std::int64_t{-5000})), "-5000");
}

TEST(JsonObjects, KeysInByteOrderAndLastDuplicateWins) {
  // Byte order puts B (0x42) before a (0x61), and the later b replaces the value 1 with 4.
  auto parsed = parse_json(R"({"b":1,"a":2,"B":3,"b":4})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(dump_compact(*parsed), R"({"B":3,"a":2,"b":4})");
}

TEST(JsonText, PrettyHasTwoBlankIndentAndFinalLineFeed) {
  Json j = {{"x", 1}, {"a", {{"k", true}}}};
  EXPECT_EQ(dump_pretty(j), "{\n  \"a\": {\n    \"k\": true\n  },\n  \"x\": 1\n}\n");
}

TEST(JsonText, IllFormedUtf8IsReplacedNotThrown) {
  Json j = std::string("a\xFF");
  // The stray byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(dump_compact(j), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonParse, ErrorCarriesReaderText) {
  auto parsed = parse_json("{\"a\":");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message.find("parse error"), std::string::npos);
}

TEST(FormatShortest, RoundTripsWithoutPadding) {
  EXPECT_EQ(format_shortest(0.5), "0.5");
  EXPECT_EQ(format_shortest(10.0), "10");
  EXPECT_EQ(format_shortest(0.1), "0.1");
  EXPECT_EQ(format_shortest(-2.25), "-2.25");
}

TEST(FormatFloatText, AlwaysShowsAFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  // Whole values gain .0 here, but 1e+22 does not, as its exponent already marks it as a float.
  const std::pair<double, const char*> rows[] = {{10.0, "10.0"}, {0.0, "0.0"},       {-3.0, "-3.0"},
                                                 {0.58, "0.58"}, {1e22, "1e+22"},    {2.5e-7, "2.5e-07"},
                                                 {inf, "inf"},   {-inf, "-inf"},     {std::nan(""), "NaN"}};
  for (const auto& [value, text] : rows) EXPECT_EQ(format_float_text(value), text) << value;
}

}  // namespace
}  // namespace drovara::util
