/*
 * Keeps sockets out of child processes and waits until some of a set can be read. The results in
 * ready follow the order of handles, so it needs at least as many entries.
 */
#include "platform/socket_handle.hpp"

#include <winsock2.h>
#include <windows.h>

#include <vector>

namespace drovara::platform {

bool set_socket_not_inherited(std::intptr_t native_handle) {
  return SetHandleInformation(reinterpret_cast<HANDLE>(native_handle), HANDLE_FLAG_INHERIT, 0) != 0;
}

bool wait_readable(std::span<const std::intptr_t> handles, std::span<std::uint8_t> ready,
                   std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    fds[i].fd = static_cast<SOCKET>(handles[i]);
    fds[i].events = POLLRDNORM;
    fds[i].revents = 0;
  }
  // WSAPoll refuses an empty set, so the Sleep below keeps the timeout instead. A negative timeout
  // becomes 0, since WSAPoll would take it as no limit.
  const int n = fds.empty() ? 0 : WSAPoll(fds.data(), static_cast<ULONG>(fds.size()),
                                          static_cast<INT>(timeout.count() < 0 ? 0 : timeout.count()));
  if (fds.empty()) Sleep(static_cast<DWORD>(timeout.count() < 0 ? 0 : timeout.count()));
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // A hang-up or an error counts as ready too, so the caller turns to that socket instead of
    // waiting on.
    ready[i] = n > 0 && (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
  }
  return n != SOCKET_ERROR;
}

// Sockets are handles, and a process may hold as many as memory allows.
std::optional<std::uint64_t> raise_descriptor_limit() { return std::nullopt; }

}  // namespace drovara::platform
