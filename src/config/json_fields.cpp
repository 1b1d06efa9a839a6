/*
 * Writes typed members into JSON objects and reads single JSON values back with strict kind
 * checks. The readers do no coercion between kinds, apart from integers accepted as doubles, and
 * return a failure instead of throwing on a mismatch. Those failures get their wording from
 * describe_json_value, so the text of an error depends on how the value is stored. No state is
 * kept between calls.
 */
#include "config/json_fields.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace drovara::config {
namespace {

util::Unexpected<util::Error> invalid_type(const util::Json& value, std::string_view expected) {
  return util::fail(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

// Keeps the number's kind visible in an error: the text 30 becomes 30.0, while 2.5 and 1e20 stay
// as they are. The letter n leaves nan and inf without a fraction.
std::string float_text(double value) {
  std::string text = util::format_shortest(value);
  // A whole number keeps a fraction so it does not read as an integer.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

void put_double(util::Json& object, std::string_view key, double value) {
  object[std::string(key)] = util::json_number(value);
}

void put_u8(util::Json& object, std::string_view key, std::uint8_t value) {
  // Widened so that it is stored as an unsigned integer, the kind read_u8 tests first.
  object[std::string(key)] = static_cast<std::uint64_t>(value);
}

void put_bool(util::Json& object, std::string_view key, bool value) { object[std::string(key)] = value; }

void put_text(util::Json& object, std::string_view key, std::string_view value) {
  object[std::string(key)] = std::string(value);
}

util::Result<double> read_double(const util::Json& value) {
  // Unsigned comes first because the signed test also holds for unsigned numbers, and a value
  // above the signed 64-bit maximum would not survive the signed read.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return invalid_type(value, "f64");
}

// Separates two failures. An integer out of range, such as 300 or -1, leaves its branch and
// reaches the invalid value error at the end; 2.0 or a string is an invalid type.
util::Result<std::uint8_t> read_u8(const util::Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= 255) return static_cast<std::uint8_t>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= 255) return static_cast<std::uint8_t>(v);
  } else {
    return invalid_type(value, "u8");
  }
  return util::fail(fmt::format("invalid value: {}, expected u8", describe_json_value(value)));
}

util::Result<bool> read_bool(const util::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return invalid_type(value, "a boolean");
}

util::Result<std::string> read_text(const util::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return invalid_type(value, "a string");
}

std::string describe_json_value(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case util::Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case util::Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case util::Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    // Dumping the string adds the quotes and escapes control characters, so the description stays
    // on one line.
    case util::Json::value_t::string: return "string " + util::dump_compact(value);
    case util::Json::value_t::array: return "sequence";
    case util::Json::value_t::object: return "map";
    // Reached by the kinds not listed above, such as binary values.
    default: return "bytes";
  }
}

}  // namespace drovara::config
