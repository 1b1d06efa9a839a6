#include "platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

namespace drovara::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// An exited child that nobody has waited for still answers kill(); its state letter in
// /proc/<pid>/stat is 'Z' (or 'X' while it is being removed).
bool is_zombie(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');  // the command name may itself hold spaces and ')'
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

bool process_alive(std::uint32_t pid) {
  // 0 and ids above the pid_t range would address process groups or every process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return !is_zombie(pid);
  return errno == EPERM;
}

}  // namespace drovara::platform
