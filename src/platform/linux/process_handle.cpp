#include "platform/process_handle.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/linux/pidfd.hpp"

namespace drovara::platform {

std::unique_ptr<ProcessHandle> ProcessHandle::open(std::uint32_t pid, OsError& error) {
  const int fd = pidfd::open(pid);
  if (fd < 0) {
    error = last_os_error("cannot open process " + std::to_string(pid));
    return nullptr;
  }
  return std::unique_ptr<ProcessHandle>(new ProcessHandle(pid, fd));
}

ProcessHandle::~ProcessHandle() { ::close(static_cast<int>(handle_)); }

bool ProcessHandle::running() const { return !pidfd::wait_exit(static_cast<int>(handle_), std::chrono::milliseconds(0)); }

std::optional<ProcessIdentity> ProcessHandle::identity() const {
  if (!running()) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid_);
  ProcessIdentity identity;
  std::error_code ec;
  // Another user's process hides its executable but still shows its command line.
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (!ec) identity.executable = std::move(exe);
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nul = text.find('\0', start);
    const auto end = nul == std::string::npos ? text.size() : nul;
    identity.command_line.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Still running after the reads: what was read under its id was its own, not a successor's.
  if (!running() || identity.command_line.empty()) return std::nullopt;
  return identity;
}

bool ProcessHandle::terminate_tree(bool force) {
  if (!running()) return false;
  const int signal = force ? SIGKILL : SIGTERM;
  const auto pid = static_cast<pid_t>(pid_);
  // While the leader runs (checked through the pidfd), its id is its group's and no one else's.
  bool sent = false;
  if (::getpgid(pid) == pid && running()) sent = ::kill(-pid, signal) == 0;
  // The process itself through its pidfd, in case the group could not be reached.
  if (pidfd::send_signal(static_cast<int>(handle_), signal) == 0) sent = true;
  return sent;
}

bool ProcessHandle::wait_for(std::chrono::milliseconds timeout) const {
  return pidfd::wait_exit(static_cast<int>(handle_), timeout);
}

}  // namespace drovara::platform
