/*
 * Finds the running program's own file through the kernel's /proc/self/exe link, accepting only an
 * absolute path.
 */
#include "platform/program_path.hpp"

#include <system_error>

namespace drovara::platform {

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty() || !p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace drovara::platform
