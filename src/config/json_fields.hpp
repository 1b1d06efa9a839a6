#pragma once
// The shared field writers and readers of the configuration records (settings, features, tuning,
// journal). A writer puts one member into an object, replacing a key already present. A reader
// checks one member's JSON kind and fails with the JSON reader's type error, which describes the
// value found and names the expected kind but not the key:
//   "invalid type: string \"30\", expected f64"
//   "invalid value: integer `300`, expected u8"

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::config {

// A double as a number, or null when it is NaN or infinite.
void put_double(util::Json& object, std::string_view key, double value);
void put_u8(util::Json& object, std::string_view key, std::uint8_t value);
void put_bool(util::Json& object, std::string_view key, bool value);
void put_text(util::Json& object, std::string_view key, std::string_view value);

// Any JSON number, integers converted to the nearest double.
util::Result<double> read_double(const util::Json& value);
// A JSON integer from 0 to 255; a number with a fraction is a wrong type even when whole.
util::Result<std::uint8_t> read_u8(const util::Json& value);
util::Result<bool> read_bool(const util::Json& value);
util::Result<std::string> read_text(const util::Json& value);

// How a type error describes the value found: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const util::Json& value);

}  // namespace drovara::config
