/*
 * Reads the program's own JSON files in two separate steps, a size-bounded read of the bytes and a
 * depth-bounded parse.
 */
#include "config/strict_json.hpp"

#include "platform/bounded_file.hpp"
#include "util/json.hpp"

namespace drovara::config {

util::Result<util::Json> parse_strict_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return util::fail("parse error at line 1, column 1: syntax error while parsing value - byte-order mark");
  }
  return util::parse_json(text, kOwnFileMaxDepth);
}

util::Result<std::string> read_own_file(const std::filesystem::path& path) {
  std::string text;
  // A set value here means failure, the opposite of testing a Result.
  if (auto error = platform::read_bounded_file(path, kOwnFileMaxBytes, text)) return util::fail(std::move(error->message));
  return text;
}

}  // namespace drovara::config
