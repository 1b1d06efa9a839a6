/*
 * Checks what the argument readers accept and what exact text they refuse with. Most cases sit in
 * one table: a JSON text is parsed by j, handed to one reader, and the outcome is folded by
 * read_of into a Read, so readers of different value types can share one comparison of strings.
 * Non-finite numbers have no JSON spelling, so a separate test builds them in memory. The lenient
 * boolean and the 64-bit fit give a plain optional without a refusal text and are compared
 * directly.
 */
#include "service/arguments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "util/json.hpp"

namespace drovara::service {
namespace {

util::Json j(const char* text) { return util::parse_json(text).value(); }

// What one reader made of one argument object: its value as JSON, or its refusal.
struct Read {
  // Also true when an optional argument is absent, because absence is an accepted value there and
  // shows up as the text "null".
  bool ok;
  std::string text;  // the value as compact JSON ("null" for none), or the refusal
};

// Picks the branch by value type: if it has has_value() it is itself an optional, so one star
// opens the Result and the second the optional. An optional number of -2.5 gives {true, "-2.5"}
// and an empty one {true, "null"}. Strings keep their JSON quotes, so horn comes out as
// "\"horn\"".
template <class T>
Read read_of(const util::Result<T>& r) {
  if (!r) return {false, r.error().message};
  if constexpr (requires { r->has_value(); }) {
    return {true, r->has_value() ? util::dump_compact(util::Json(**r)) : "null"};
  } else {
    return {true, util::dump_compact(util::Json(*r))};
  }
}

// The compact JSON text shows the type as well as the value: x given as 3 comes back from the
// optional finite reader as 3.0, while the integer reader keeps whole numbers without a point and
// refuses 5.0.
TEST(ArgumentReaders, ValuesAndRefusals) {
  using Reader = std::function<Read(const util::Json&)>;
  const Reader string = [](const util::Json& a) { return read_of(read_string(a, "name")); };
  const Reader boolean = [](const util::Json& a) { return read_of(read_boolean(a, "on")); };
  const Reader optional_boolean = [](const util::Json& a) { return read_of(read_optional_boolean(a, "on")); };
  const Reader optional_number = [](const util::Json& a) { return read_of(read_optional_number(a, "x")); };
  const Reader optional_finite = [](const util::Json& a) { return read_of(read_optional_finite(a, "x")); };
  // Both limits belong to the range: -200 and 0.5 are taken and 0.51 is refused. The limits also
  // appear in the refusal text, so changing them here means changing the table.
  const Reader bounded = [](const util::Json& a) { return read_of(read_bounded(a, "x", -200, 0.5)); };
  const Reader integer = [](const util::Json& a) { return read_of(read_integer(a, "n")); };
  const struct {
    const char* what;
    // Refers to one of the Reader locals above, which must therefore outlive the table.
    const Reader& reader;
    const char* arguments;
    bool ok;
    const char* text;
  } cases[] = {
      {"string", string, R"({"name":"horn"})", true, R"("horn")"},
      {"string absent", string, "{}", false, "name must be a string"},
      {"string null", string, R"({"name":null})", false, "name must be a string"},
      {"string of a number", string, R"({"name":7})", false, "name must be a string"},
      {"string from no object", string, R"(["name"])", false, "name must be a string"},
      {"boolean", boolean, R"({"on":false})", true, "false"},
      {"boolean of a number", boolean, R"({"on":1})", false, "on must be a boolean"},
      {"boolean null", boolean, R"({"on":null})", false, "on must be a boolean"},
      {"optional boolean absent", optional_boolean, "{}", true, "null"},
      {"optional boolean null", optional_boolean, R"({"on":null})", true, "null"},
      {"optional boolean", optional_boolean, R"({"on":true})", true, "true"},
      {"optional boolean of text", optional_boolean, R"({"on":"true"})", false, "on must be a boolean"},
      {"optional number absent", optional_number, "{}", true, "null"},
      {"optional number", optional_number, R"({"x":-2.5})", true, "-2.5"},
      {"optional number of text", optional_number, R"({"x":"1"})", false, "x must be a finite number or null"},
      {"optional finite absent", optional_finite, "{}", true, "null"},
      {"optional finite null", optional_finite, R"({"x":null})", true, "null"},
      {"optional finite", optional_finite, R"({"x":3})", true, "3.0"},
      {"optional finite of an array", optional_finite, R"({"x":[1]})", false, "x must be a number or null"},
      {"bounded at the top", bounded, R"({"x":0.5})", true, "0.5"},
      {"bounded at the bottom", bounded, R"({"x":-200})", true, "-200.0"},
      {"bounded above", bounded, R"({"x":0.51})", false, "x must be between -200 and 0.5"},
      {"bounded absent", bounded, "{}", false, "x must be a finite number"},
      {"bounded of text", bounded, R"({"x":"0"})", false, "x must be a finite number"},
      {"integer", integer, R"({"n":-9223372036854775808})", true, "-9223372036854775808"},
      {"integer at the top", integer, R"({"n":9223372036854775807})", true, "9223372036854775807"},
      {"integer beyond 64 bits", integer, R"({"n":9223372036854775808})", false, "n must be a 64-bit integer"},
      {"integer of a whole float", integer, R"({"n":5.0})", false, "n must be an integer"},
      {"integer absent", integer, "{}", false, "n must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read got = c.reader(j(c.arguments));
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.text, c.text);
  }
}

// The MCP tools take arguments built by a client library, which may hold a non-finite number.
TEST(ArgumentReaders, OptionalFiniteRefusesNonFiniteNumbers) {
  // These are numbers by type, so they get a different refusal from the one for an array or other
  // non-number, which reads "x must be a number or null".
  for (const double value : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    util::Json arguments = util::Json::object();
    arguments["x"] = value;
    auto r = read_optional_finite(arguments, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "x must be a finite number");
  }
}

// A wrong type, a null, a missing key and an argument that is no object all end the same way, as
// an empty optional, so the caller cannot tell them apart.
TEST(ArgumentReaders, LenientBooleanTakesOnlyTrueOrFalse) {
  EXPECT_EQ(read_lenient_boolean(j(R"({"a":true})"), "a"), std::optional<bool>(true));
  EXPECT_EQ(read_lenient_boolean(j(R"({"a":false})"), "a"), std::optional<bool>(false));
  for (const char* other : {R"({"a":"true"})", R"({"a":1})", R"({"a":null})", "{}", "[true]"}) {
    EXPECT_FALSE(read_lenient_boolean(j(other), "a").has_value()) << other;
  }
}

// The upper limit is exact: 9223372036854775807 fits and one more gives nothing instead of
// wrapping to a negative value. The JSON type counts too, so 1.0 does not fit although it is
// whole.
TEST(ArgumentReaders, Int64Fit) {
  EXPECT_EQ(as_int64(j("-1")), std::optional<std::int64_t>(-1));
  EXPECT_EQ(as_int64(j("9223372036854775807")), std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_FALSE(as_int64(j("9223372036854775808")));
  EXPECT_FALSE(as_int64(j("1.0")));
  EXPECT_FALSE(as_int64(j(R"("1")")));
}

}  // namespace
}  // namespace drovara::service
