/*
 * Keeps the thread's full name in thread-local storage and hands the system a shortened copy.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <cstdint>

namespace drovara::platform {
namespace {
thread_local std::string t_full_name;
}

std::string os_thread_name(std::string_view name) {
  std::size_t cut = name.size() <= kMaxOsThreadName ? name.size() : kMaxOsThreadName;
  // When the first dropped byte is a UTF-8 continuation byte, the cut moves back to the
  // character's lead byte, so no partial character is kept.
  if (cut < name.size()) {
    while (cut > 0 && (static_cast<std::uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
  }
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  t_full_name.assign(name);
  const std::string os_name = os_thread_name(name);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() { return t_full_name; }

}  // namespace drovara::platform
