/*
 * Reads and changes environment variables. A value that is not valid UTF-8 reads as unset, so
 * callers receive only well-formed text; an empty value is still a value.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <string>

namespace drovara::platform {
namespace {

// Kept local so the platform layer depends on nothing above it.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned char b = p[i];
    std::size_t need = 0;
    // The bounds for the second byte, narrowed after four lead bytes: E0 and F0 exclude overlong
    // forms, ED excludes surrogates, and F4 excludes code points above U+10FFFF. For example, E0
    // 80 80 fails because 80 is below A0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) { ++i; continue; }
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) { need = 2; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
    else if (b >= 0xF0 && b <= 0xF4) { need = 3; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
    else return false;
    for (std::size_t k = 1; k <= need; ++k) {
      // A sequence cut off by the end of the string is invalid.
      if (i + k >= n) return false;
      const unsigned char c = p[i + k];
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  // getenv needs a terminating null, which a string_view does not promise.
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!valid_utf8(value)) return std::nullopt;
  return value;
}

void set_env_var(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env_var(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

}  // namespace drovara::platform
