#include "service/quick_json_reader.hpp"

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/utf8.hpp"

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
// The values and keys of the open containers wait on two stacks, and each container is made at
// its end, whole: an array's elements move into a vector of their exact number, where growing
// it element by element allocated about twice per small array.
class ValueBuilder {
 public:
  // `values` and `keys` come empty: the stacks of the open containers.
  ValueBuilder(std::size_t max_depth, bool may_hold_surrogates, std::vector<Json>& values,
               std::vector<std::string>& keys)
      : max_depth_(max_depth), may_hold_surrogates_(may_hold_surrogates), values_(values), keys_(keys) {}

  Json take() { return std::move(values_.back()); }

  bool Null() { return put(nullptr); }
  bool Bool(bool b) { return put(b); }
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
    return put(value);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view s(text, length);
    if (may_hold_surrogates_ && holds_encoded_surrogate(s)) return false;
    return put(std::string(s));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view s(text, length);
    if (may_hold_surrogates_ && holds_encoded_surrogate(s)) return false;
    keys_.emplace_back(s);
    return true;
  }
  bool StartObject() { return open(); }
  bool StartArray() { return open(); }
  bool EndArray(rapidjson::SizeType count) {
    const auto first = values_.end() - static_cast<std::ptrdiff_t>(count);
    Json::array_t elements(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    --depth_;
    return put(std::move(elements));
  }
  bool EndObject(rapidjson::SizeType count) {
    const auto first = values_.end() - static_cast<std::ptrdiff_t>(count);
    const auto first_key = keys_.end() - static_cast<std::ptrdiff_t>(count);
    Json::object_t members;
    auto key = first_key;
    for (auto value = first; value != values_.end(); ++value, ++key) {
      // Our own writers put the keys in ascending order: each goes at the end without a search.
      // The last of duplicate keys wins, as in the library.
      const std::size_t before = members.size();
      const auto placed = members.try_emplace(members.end(), std::move(*key), std::move(*value));
      if (members.size() == before) placed->second = std::move(*value);
    }
    values_.erase(first, values_.end());
    keys_.erase(first_key, keys_.end());
    --depth_;
    return put(std::move(members));
  }

 private:
  template <class Integer>
  bool integer(const char* text, const char* end) {
    Integer value = 0;
    const auto read = std::from_chars(text, end, value);
    if (read.ec != std::errc() || read.ptr != end) return false;
    return put(value);
  }

  bool open() {
    if (depth_ + 1 >= max_depth_) return false;
    ++depth_;
    return true;
  }
  // The value is made where it waits, never moved there.
  template <class Value>
  bool put(Value&& value) {
    values_.emplace_back(std::forward<Value>(value));
    return true;
  }

  std::size_t max_depth_;
  bool may_hold_surrogates_;
  std::size_t depth_ = 0;
  std::vector<Json>& values_;
  std::vector<std::string>& keys_;
};

}  // namespace

QuickJsonReader::QuickJsonReader() = default;
QuickJsonReader::~QuickJsonReader() = default;

std::optional<util::Json> QuickJsonReader::read(std::string_view text, std::size_t max_depth) {
  // The reader takes a NUL byte for the end of the text; the library reads on and refuses it.
  if (text.empty() || std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  // A text that is not UTF-8 throughout is no JSON text, and the library says why. RapidJSON's
  // own check of a string's encoding takes a sequence's continuation bytes without looking for
  // the end of the text, so a line whose last byte starts a sequence read past the copy.
  if (!util::is_valid_utf8(text)) return std::nullopt;
  // Left over from a read that stopped part way: moved-from or unfinished values, none kept.
  values_.clear();
  keys_.clear();
  own_.assign(text);
  // A surrogate's bytes come only from an escape (the text is well-formed UTF-8); a text with
  // none needs no look into each of its strings.
  const bool may_hold_surrogates = text.find("\\u") != std::string_view::npos;
  ValueBuilder builder(max_depth, may_hold_surrogates, values_, keys_);
  rapidjson::Reader reader;
  // Read in place, in the copy: the strings are unescaped where they stand instead of through
  // the reader's stack. The copy ends in a NUL, which the reader takes for the end (the text
  // holds none, see above).
  rapidjson::InsituStringStream in(own_.data());
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (reader.Parse<kFlags>(in, builder).IsError()) return std::nullopt;
  return builder.take();
}

std::optional<util::Json> read_json_quickly(std::string_view text, std::size_t max_depth) {
  QuickJsonReader reader;
  return reader.read(text, max_depth);
}

}  // namespace drovara::service
