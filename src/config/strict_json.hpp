#pragma once
// The JSON reading of the program's own files: strict JSON only. Unlike the JSON library's default
// this refuses a leading UTF-8 byte-order mark, which the files' other readers do not accept.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace drovara::config {

// The program's own settings files (config.json, tuning.json, ui-preferences.json) are a few
// kilobytes; a user or another program may still put anything at their paths.
inline constexpr std::size_t kOwnFileMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kOwnFileMaxDepth = 64;

// The value, or the JSON reader's message (which gives the line and column). Arrays and objects
// nested kOwnFileMaxDepth levels deep or more are refused before they are parsed.
util::Result<util::Json> parse_strict_json(std::string_view text);

// The bytes of one of those files: refused with the reason ("not a regular file", "larger than
// 1048576 bytes", the system's text) when it is not a plain file of at most kOwnFileMaxBytes.
// Never waits on a FIFO.
util::Result<std::string> read_own_file(const std::filesystem::path& path);

}  // namespace drovara::config
