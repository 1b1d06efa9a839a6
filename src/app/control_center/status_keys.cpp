/*
 * Checks the pointer and the JSON type before each read, so nlohmann's get runs only on a matching
 * type and does not throw.
 */
#include "app/control_center/status_keys.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace drovara::app {

bool status_true(const util::Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

std::string status_text(const util::Json* value, std::string_view fallback) {
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return std::string(fallback);
}

std::optional<double> status_number(const util::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::uint64_t> status_count(const util::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // The unsigned test has to come first: is_number_integer is true for unsigned values too, and
  // 2^63 read as int64 would turn negative.
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
  }
  if (value->is_number_float()) {
    // 7.0 is a whole number written as a float; 2.5 and -1.0 are not counts.
    const double d = value->get<double>();
    // The bound is 2^64, the first double past the uint64 range; casting it or more would be
    // undefined.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace drovara::app
