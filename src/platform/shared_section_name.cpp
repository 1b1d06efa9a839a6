// The name rule of POSIX shared-memory objects: plain text, so it is the same on every system
// (tests and tools on any system can show the Linux name of a section).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shared_section.hpp"

namespace drovara::platform {
namespace {

constexpr std::size_t kPosixNameMax = 255;  // NAME_MAX: an object is a file in /dev/shm

}  // namespace

std::optional<std::string> posix_section_name(std::string_view name, std::uint32_t user) {
  constexpr std::string_view kLocal = "Local\\";
  if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
  if (name.empty()) return std::nullopt;
  // Without a namespace of its own (Global\, Session\N\) the name is the session's, which on
  // Linux means this user's: every user has a name of their own, so another user's object does
  // not stand where ours goes. The suffix is what follows the name's last ".u", and a name with a
  // namespace keeps its backslash as "%5C": no two names meet in one object.
  const bool users_own = name.find('\\') == std::string_view::npos;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (users_own) out += ".u" + std::to_string(user);
  if (out.size() - 1 > kPosixNameMax) return std::nullopt;
  return out;
}

}  // namespace drovara::platform
