#pragma once
// A faster reader of protocol lines. A status reply is several kilobytes, and reading it into a
// JSON value with the JSON library's own parser cost a client ten times a loopback echo of the
// same size. RapidJSON scans the text and the value is built straight from its events; numbers
// are converted by std::from_chars, which rounds as the library's strtod does.
//
// It reads only what it reads exactly as the JSON library would (same values, same number kinds,
// the last of duplicate keys). Anything else (an error of any kind, nesting at the limit, a
// number out of range, an escaped lone surrogate) it leaves to the library's parser, which then
// decides and words the error as before.

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/json_fwd.hpp"

namespace drovara::service {

// The value of `text`, or none where the JSON library's parser must decide. Arrays and objects
// nested `max_depth` levels deep or more are left to it too.
std::optional<util::Json> read_json_quickly(std::string_view text, std::size_t max_depth);

}  // namespace drovara::service
