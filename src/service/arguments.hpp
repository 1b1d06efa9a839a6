#pragma once
// The readers of command parameters and tool arguments that the RPC dispatcher and the MCP tools
// share, each refusing with a fixed English text, and the one way to hand a refusal back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::service {

// The parameter refusal templates; numbers in them are written in their shortest decimal form.
namespace refusal {
std::string must_be_string(std::string_view key);            // "{} must be a string"
std::string must_be_boolean(std::string_view key);           // "{} must be a boolean"
std::string must_be_finite(std::string_view key);            // "{} must be a finite number"
std::string must_be_finite_or_null(std::string_view key);    // "{} must be a finite number or null"
std::string must_be_number_or_null(std::string_view key);    // "{} must be a number or null"
std::string must_be_between(std::string_view key, double min, double max);  // "{} must be between {} and {}"
std::string must_be_integer(std::string_view key);           // "{} must be an integer"
std::string must_be_64_bit_integer(std::string_view key);    // "{} must be a 64-bit integer"
}  // namespace refusal

bool absent_or_null(const util::Json* value);
// A JSON integer that fits in 64 signed bits.
std::optional<std::int64_t> as_int64(const util::Json& value);

// A string, else must_be_string.
util::Result<std::string> read_string(const util::Json& object, std::string_view key);
// true or false, else must_be_boolean.
util::Result<bool> read_boolean(const util::Json& object, std::string_view key);
// Absent or null: no value; true or false; else must_be_boolean.
util::Result<std::optional<bool>> read_optional_boolean(const util::Json& object, std::string_view key);
// true or false; anything else is no value.
std::optional<bool> read_lenient_boolean(const util::Json& object, std::string_view key);
// Absent or null: no value; a number; else must_be_finite_or_null (the RPC form: parsed JSON holds
// no non-finite number).
util::Result<std::optional<double>> read_optional_number(const util::Json& object, std::string_view key);
// Absent or null: no value; a finite number; else must_be_number_or_null, or must_be_finite for a
// non-finite one (the MCP form).
util::Result<std::optional<double>> read_optional_finite(const util::Json& object, std::string_view key);
// A number in [min, max], else must_be_finite or must_be_between.
util::Result<double> read_bounded(const util::Json& object, std::string_view key, double min, double max);
// An integer, else must_be_integer; one beyond 64 signed bits is must_be_64_bit_integer.
util::Result<std::int64_t> read_integer(const util::Json& object, std::string_view key);

}  // namespace drovara::service

// Reads a Result into `var`, or returns its error from the enclosing function.
#define DROVARA_TRY(var, expr)                                                             \
  auto var##_result = (expr);                                                              \
  if (!var##_result) return ::drovara::util::unexpected(std::move(var##_result).error()); \
  auto var = std::move(var##_result).value()

// Returns the error of a failed Status or Result from the enclosing function.
#define DROVARA_CHECK(expr)                      \
  if (auto check_result = (expr); !check_result) \
  return ::drovara::util::unexpected(std::move(check_result).error())
