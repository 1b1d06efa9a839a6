#pragma once
// The JSON reading of the program's own files: strict JSON only. Unlike the JSON library's default
// this refuses a leading UTF-8 byte-order mark, which the files' other readers do not accept.

#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::config {

// The value, or the JSON reader's message (which gives the line and column).
util::Result<util::Json> parse_strict_json(std::string_view text);

}  // namespace drovara::config
