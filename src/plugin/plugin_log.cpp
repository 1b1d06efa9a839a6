/*
 * Builds bounded log lines on the stack for the game's callback, and turns SDK text into UTF-8.
 */
#include "plugin/plugin_log.hpp"

#include <cstring>

#include "util/utf8.hpp"

namespace drovara::plugin {
namespace {

// Fills `buffer` (kLogBufferSize bytes) and returns the line length.
std::size_t fill_line(char* buffer, std::string_view message) noexcept {
  // The zero fill supplies the terminating NUL wherever the message ends.
  std::memset(buffer, 0, kLogBufferSize);
  std::memcpy(buffer, kLogPrefix.data(), kLogPrefix.size());
  std::size_t n = kLogPrefix.size();
  for (const char c : message) {
    // The prefix takes 11 of the 383 usable bytes, so a 400-byte message keeps its first 372.
    if (n >= kLogBufferSize - 1) break;  // the last byte stays the terminating NUL
    // A NUL kept here would end the line early for a callback reading a C string.
    buffer[n++] = c == '\0' ? ' ' : c;
  }
  return n;
}

}  // namespace

std::string log_line(std::string_view message) {
  char buffer[kLogBufferSize];
  return std::string(buffer, fill_line(buffer, message));
}

void log(scs_log_t callback, std::uint32_t level, std::string_view message) noexcept {
  if (callback == nullptr) return;
  char buffer[kLogBufferSize];
  fill_line(buffer, message);
  callback(level, buffer);
}

std::string sdk_text(const char* text) {
  if (text == nullptr) return {};
  return util::decode_utf8_lossy(std::string_view(text));
}

}  // namespace drovara::plugin
