/*
 * Opens no process: open() returns null with an error that gives the process id, and the members
 * describe a process that has ended.
 */
#include "platform/process_handle.hpp"

#include "platform/null/unsupported.hpp"

namespace drovara::platform {

std::unique_ptr<ProcessHandle> ProcessHandle::open(std::uint32_t pid, OsError& error) {
  error = null::unsupported("cannot open process " + std::to_string(pid));
  return nullptr;
}
ProcessHandle::~ProcessHandle() = default;
bool ProcessHandle::running() const { return false; }
std::optional<ProcessIdentity> ProcessHandle::identity() const { return std::nullopt; }
bool ProcessHandle::terminate_tree(bool) { return false; }
// True without waiting, in keeping with running() being false.
bool ProcessHandle::wait_for(std::chrono::milliseconds) const { return true; }

}  // namespace drovara::platform
