#include "util/json.hpp"

#include <charconv>
#include <cmath>

namespace drovara::util {

Json json_number(double value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

Json json_number(float value) { return json_number(static_cast<double>(value)); }

std::string dump_compact(const Json& value) {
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

std::string format_shortest(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string format_float_text(double value) {
  std::string text = format_shortest(value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace drovara::util
