/*
 * Turns members of a JSON object into typed values or a refusal text naming the key. Each reader
 * looks the member up, checks its JSON type before converting, and returns the value or an error
 * built by the refusal functions. The readers differ mainly in how they treat absent, null and
 * non-finite input, so swapping one for another changes what callers may send.
 */
#include "service/arguments.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "util/json.hpp"
#include "util/json_member.hpp"

namespace drovara::service {

namespace refusal {
std::string must_be_string(std::string_view key) { return fmt::format("{} must be a string", key); }
std::string must_be_boolean(std::string_view key) { return fmt::format("{} must be a boolean", key); }
std::string must_be_finite(std::string_view key) { return fmt::format("{} must be a finite number", key); }
std::string must_be_finite_or_null(std::string_view key) { return fmt::format("{} must be a finite number or null", key); }
std::string must_be_number_or_null(std::string_view key) { return fmt::format("{} must be a number or null", key); }
std::string must_be_between(std::string_view key, double min, double max) {
  return fmt::format("{} must be between {} and {}", key, util::format_shortest(min), util::format_shortest(max));
}
std::string must_be_integer(std::string_view key) { return fmt::format("{} must be an integer", key); }
std::string must_be_64_bit_integer(std::string_view key) { return fmt::format("{} must be a 64-bit integer", key); }
}  // namespace refusal

using util::Json;

// The pointer test comes first, so a missing member is never dereferenced.
bool absent_or_null(const Json* value) { return value == nullptr || value->is_null(); }

std::optional<std::int64_t> as_int64(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Unsigned values need their own check, because converting one above the signed maximum would
  // wrap: 9223372036854775807 passes, while 9223372036854775808 would turn negative and gives no
  // value instead.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value.get<std::int64_t>();
}

util::Result<std::string> read_string(const Json& object, std::string_view key) {
  const Json* v = util::json_member(object, key);
  if (v == nullptr || !v->is_string()) return util::fail(refusal::must_be_string(key));
  return v->get<std::string>();
}

util::Result<bool> read_boolean(const Json& object, std::string_view key) {
  const Json* v = util::json_member(object, key);
  if (v == nullptr || !v->is_boolean()) return util::fail(refusal::must_be_boolean(key));
  return v->get<bool>();
}

util::Result<std::optional<bool>> read_optional_boolean(const Json& object, std::string_view key) {
  const Json* v = util::json_member(object, key);
  // Success with an empty optional means not given, which callers can tell apart from both false
  // and an error.
  if (absent_or_null(v)) return std::optional<bool>{};
  if (!v->is_boolean()) return util::fail(refusal::must_be_boolean(key));
  return std::optional<bool>{v->get<bool>()};
}

std::optional<bool> read_lenient_boolean(const Json& object, std::string_view key) {
  const Json* v = util::json_member(object, key);
  // A wrong type is dropped silently here: the string "true" gives no value, not a refusal.
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

util::Result<std::optional<double>> read_optional_number(const Json& object, std::string_view key) {
  const Json* v = util::json_member(object, key);
  if (absent_or_null(v)) return std::optional<double>{};
  if (!v->is_number()) return util::fail(refusal::must_be_finite_or_null(key));
  // Integers are accepted too and become doubles, so magnitudes above 2^53 may be rounded.
  return std::optional<double>{v->get<double>()};
}

util::Result<std::optional<double>> read_optional_finite(const Json& object, std::string_view key) {
  const Json* v = util::json_member(object, key);
  if (absent_or_null(v)) return std::optional<double>{};
  if (!v->is_number()) return util::fail(refusal::must_be_number_or_null(key));
  const double d = v->get<double>();
  // The type check alone lets infinity and NaN through, as both count as numbers in a Json built
  // in memory.
  if (!std::isfinite(d)) return util::fail(refusal::must_be_finite(key));
  return std::optional<double>{d};
}

util::Result<double> read_bounded(const Json& object, std::string_view key, double min, double max) {
  const Json* v = util::json_member(object, key);
  // The member is mandatory: absent and null are refused like a wrong type.
  if (v == nullptr || !v->is_number()) return util::fail(refusal::must_be_finite(key));
  const double value = v->get<double>();
  // Both bounds are inclusive: with 0 and 1, the value 1 passes and 1.5 is refused. The negated
  // form also refuses NaN, for which both comparisons are false; testing for value < min or value
  // > max would let it through.
  if (!(value >= min && value <= max)) return util::fail(refusal::must_be_between(key, min, max));
  return value;
}

util::Result<std::int64_t> read_integer(const Json& object, std::string_view key) {
  const Json* v = util::json_member(object, key);
  // The type is judged, not the value, so 2.0 is refused as a non-integer. An integer such as
  // 9223372036854775808 passes here and gets the 64-bit refusal from the range check in as_int64.
  if (v == nullptr || !v->is_number_integer()) return util::fail(refusal::must_be_integer(key));
  const auto value = as_int64(*v);
  if (!value) return util::fail(refusal::must_be_64_bit_integer(key));
  return *value;
}

}  // namespace drovara::service
