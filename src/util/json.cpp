/*
 * Turns numbers into JSON values or text, writes and parses JSON, and looks up members without
 * throwing on a wrong type. The parser's exceptions stop here and become failed results. The
 * depth-limited parse first scans the raw text, and hands it to the plain parse only when the scan
 * stays under the limit.
 */
#include "util/json.hpp"
#include "util/json_member.hpp"

#include <charconv>
#include <cmath>

namespace drovara::util {

Json json_number(double value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

Json json_number(float value) { return json_number(static_cast<double>(value)); }

const Json* json_member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

const Json* json_member(const Json& object, std::string_view key) { return json_member(&object, key); }

std::string dump_compact(const Json& value) {
  // Indent -1 keeps everything on one line; the library's default strict handler would throw on
  // ill-formed UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  return text;
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

// Counts brackets without checking that they match or that the text is JSON. For [{"a":"]"}] the
// quoted bracket is skipped and the result is 2.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        // The next character is taken as escaped, so \" does not end the string.
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest >= limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
  // With max_depth 3, [[1]] is parsed, while [[[ stops the scan at its third bracket and is
  // refused.
  if (json_nesting_depth(text, max_depth) >= max_depth) {
    return fail("nested " + std::to_string(max_depth) + " levels deep or more");
  }
  return parse_json(text);
}

std::string format_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string format_float_text(double value) {
  std::string text = format_shortest(value);
  // 10 becomes "10.0"; "1e+22" already reads as a float, and the finite check keeps "inf" from
  // gaining a suffix.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace drovara::util
