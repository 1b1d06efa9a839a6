#include "platform/process_usage.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace drovara::platform {

std::optional<ProcessUsage> process_usage(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream statm(dir + "/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  std::ifstream stat_file(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces and parentheses itself: the fields start
  // after the last ')', at the third field (the state); user and system time are the 14th and 15th.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE), ticks = ::sysconf(_SC_CLK_TCK);
  if (page <= 0 || ticks <= 0) return std::nullopt;
  return ProcessUsage{resident * static_cast<std::uint64_t>(page),
                      static_cast<double>(user + system) / static_cast<double>(ticks)};
}

}  // namespace drovara::platform
