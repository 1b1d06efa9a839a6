#pragma once
// JSON helpers shared by every module: the number forms and the two text forms.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::util {

// A double as a JSON number; NaN and infinities become null.
Json json_number(double value);
// A float32 widened to double first, so 0.1f is written as 0.10000000149011612.
Json json_number(float value);

// Compact text: no blanks. Ill-formed UTF-8 in strings is replaced rather than thrown on.
std::string dump_compact(const Json& value);
// Pretty text: two-blank indent and a final line feed, as the program's own files are written.
std::string dump_pretty(const Json& value);

// Parses JSON text; where an object repeats a key, the last value counts. The error message is
// the JSON reader's own text.
Result<Json> parse_json(std::string_view text);
// The same, refusing arrays and objects nested `max_depth` levels deep or more before parsing
// ("nested {} levels deep or more"): the reader's recursion and memory stay bounded whatever
// the text.
Result<Json> parse_json(std::string_view text, std::size_t max_depth);
// Depth of the deepest array or object in `text`, looking no further than `limit`. Brackets
// inside strings do not count.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// The shortest decimal text that reads back as the same double ("0.5", "10", "1e+22");
// "NaN", "inf" and "-inf" for the non-finite values.
std::string format_shortest(double value);

// The text forms of records in log lines: format_shortest with a decimal point always ("10.0",
// "0.5", "1e+22", "NaN", "inf"), so a float never reads as an integer.
std::string format_float_text(double value);

}  // namespace drovara::util
