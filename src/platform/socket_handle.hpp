#pragma once
// Socket handles that Asio creates but does not mark for us, and a wait on many of them at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace drovara::platform {

// Keeps the socket handle out of child processes (FD_CLOEXEC; HANDLE_FLAG_INHERIT on Windows).
// Returns false when the system refused.
bool set_socket_not_inherited(std::intptr_t native_handle);

// Waits at most `timeout` until at least one of the sockets is ready to read: bytes arrived, the
// peer ended or failed, or (for a listening socket) a connection waits to be accepted. Sets
// ready[i] to 1 for each such socket and 0 for the others (`ready` is as long as `handles`).
// One thread can so watch many quiet connections without a thread or a read for each. Returns
// false when the wait itself failed; an interrupted wait is a wait with nothing ready.
bool wait_readable(std::span<const std::intptr_t> handles, std::span<std::uint8_t> ready,
                   std::chrono::milliseconds timeout);

// For a process that holds many sockets at once (a service whose handshakes a flood of local
// connections keeps busy): raises the process's soft limit of open descriptors toward its hard
// limit, to kWantedDescriptors at most (a login session often starts with a soft limit of 1024
// and a far higher hard one). Returns the soft limit in force afterwards, or none where the
// system keeps no such limit for the process (Windows) or none can be read.
inline constexpr std::uint64_t kWantedDescriptors = 65536;
std::optional<std::uint64_t> raise_descriptor_limit();

}  // namespace drovara::platform
