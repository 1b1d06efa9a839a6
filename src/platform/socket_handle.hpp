#pragma once
// Socket handles that Asio creates but does not mark for us.

#include <cstdint>

namespace drovara::platform {

// Keeps the socket handle out of child processes (FD_CLOEXEC; HANDLE_FLAG_INHERIT on Windows).
// Returns false when the system refused.
bool set_socket_not_inherited(std::intptr_t native_handle);

}  // namespace drovara::platform
