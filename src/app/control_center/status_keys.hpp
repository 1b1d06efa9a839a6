#pragma once
// Lenient reads of the polled status for the window's views: a missing key or a value of another
// JSON type gives the caller's default, never an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"

namespace drovara::app {

// True only for the boolean true.
bool status_true(const util::Json* value);
// The text, or `fallback` for anything else.
std::string status_text(const util::Json* value, std::string_view fallback);
// A JSON number (unsigned, signed or floating) as a double.
std::optional<double> status_number(const util::Json* value);
// A non-negative whole number; negative and fractional numbers count as absent.
std::optional<std::uint64_t> status_count(const util::Json* value);

}  // namespace drovara::app
