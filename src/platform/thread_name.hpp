#pragma once
// Thread names. Linux limits a thread's name to 15 bytes, so the system gets a truncated name
// while the full name stays with the thread for logs and status.

#include <string>
#include <string_view>

namespace drovara::platform {

inline constexpr std::size_t kMaxOsThreadName = 15;

// Names the calling thread: the full name is kept for current_thread_name(), the system is
// given at most 15 bytes of it (cut on a UTF-8 character boundary).
void set_current_thread_name(std::string_view name);

// The full name given to the calling thread, or "" when it was never named.
const std::string& current_thread_name();

// The name the system was given for `name`.
std::string os_thread_name(std::string_view name);

}  // namespace drovara::platform
