#include "config/strict_json.hpp"

#include "util/json.hpp"

namespace drovara::config {

util::Result<util::Json> parse_strict_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return util::fail("parse error at line 1, column 1: syntax error while parsing value - byte-order mark");
  }
  return util::parse_json(text);
}

}  // namespace drovara::config
