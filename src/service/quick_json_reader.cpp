#include "service/quick_json_reader.hpp"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace drovara::service {
namespace {

using util::Json;

// U+D800..U+DFFF in UTF-8: 0xED then 0xA0..0xBF. RapidJSON turns an escaped low surrogate with no
// high one before it into these bytes, where the JSON library refuses the text.
bool holds_encoded_surrogate(std::string_view s) {
  for (std::size_t at = s.find('\xED'); at != std::string_view::npos; at = s.find('\xED', at + 1)) {
    if (at + 1 < s.size() && static_cast<unsigned char>(s[at + 1]) >= 0xA0) return true;
  }
  return false;
}

// Builds the value from the reader's events; a handler that answers false stops the read.
class ValueBuilder {
 public:
  explicit ValueBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  Json take() { return std::move(root_); }

  bool Null() { return put(Json(nullptr)) != nullptr; }
  bool Bool(bool b) { return put(Json(b)) != nullptr; }
  // Numbers arrive as their text (kParseNumbersAsStringsFlag), already checked against the grammar.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const char* end = text + length;
    // The library's kinds: an integer without a minus is unsigned, with one signed, and a number
    // with a fraction or an exponent is a float. One out of range is left to the library.
    if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      if (text[0] == '-') return integer<std::int64_t>(text, end);
      return integer<std::uint64_t>(text, end);
    }
    double value = 0;
    const auto read = std::from_chars(text, end, value);
    if (read.ec != std::errc() || read.ptr != end || !std::isfinite(value)) return false;
    return put(Json(value)) != nullptr;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view s(text, length);
    if (holds_encoded_surrogate(s)) return false;
    return put(Json(std::string(s))) != nullptr;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    key_.assign(text, length);
    return !holds_encoded_surrogate(key_);
  }
  bool StartObject() { return open(Json::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  template <class Integer>
  bool integer(const char* text, const char* end) {
    Integer value = 0;
    const auto read = std::from_chars(text, end, value);
    if (read.ec != std::errc() || read.ptr != end) return false;
    return put(Json(value)) != nullptr;
  }

  bool open(Json container) {
    if (open_.size() + 1 >= max_depth_) return false;
    Json* placed = put(std::move(container));
    open_.push_back(placed);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  // Places a value in the innermost open container (the last of duplicate keys wins, as in the
  // library); the containers still open are never moved, so their pointers stay good.
  Json* put(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& into = *open_.back();
    if (auto* array = into.get_ptr<Json::array_t*>()) {
      array->push_back(std::move(value));
      return &array->back();
    }
    auto& object = *into.get_ptr<Json::object_t*>();
    // Our own writers put the keys in ascending order: each goes at the end without a search.
    if (object.empty() || object.rbegin()->first < key_) {
      return &object.emplace_hint(object.end(), std::move(key_), std::move(value))->second;
    }
    return &object.insert_or_assign(std::move(key_), std::move(value)).first->second;
  }

  std::size_t max_depth_;
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace

std::optional<util::Json> read_json_quickly(std::string_view text, std::size_t max_depth) {
  // The reader takes a NUL byte for the end of the text; the library reads on and refuses it.
  if (text.empty() || std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  ValueBuilder builder(max_depth);
  rapidjson::Reader reader;
  rapidjson::MemoryStream in(text.data(), text.size());
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (!reader.Parse<kFlags>(in, builder)) return std::nullopt;
  return builder.take();
}

}  // namespace drovara::service
