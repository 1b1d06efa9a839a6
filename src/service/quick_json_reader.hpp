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
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"

namespace drovara::service {

// A reader that keeps its working buffers (the text's copy, the stacks of the open containers)
// from one read to the next, so that reading a reply allocates only the value's own small blocks.
// A buffer of a kilobyte or more allocated afresh for every read made the allocator merge the
// small blocks the last value had freed, and the value then took a third longer to build. One
// connection keeps one; it is not for two threads at once.
class QuickJsonReader {
 public:
  QuickJsonReader();
  ~QuickJsonReader();
  QuickJsonReader(const QuickJsonReader&) = delete;
  QuickJsonReader& operator=(const QuickJsonReader&) = delete;

  // The value of `text`, or none where the JSON library's parser must decide. Arrays and objects
  // nested `max_depth` levels deep or more are left to it too.
  std::optional<util::Json> read(std::string_view text, std::size_t max_depth);

 private:
  std::string own_;
  std::vector<util::Json> values_;
  std::vector<std::string> keys_;
};

// The same with a reader of its own, for a single text.
std::optional<util::Json> read_json_quickly(std::string_view text, std::size_t max_depth);

}  // namespace drovara::service
