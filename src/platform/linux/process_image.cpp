/*
 * Resolves a process id to its executable through the /proc exe link, giving nullopt when the link
 * cannot be read.
 */
#include "platform/process_image.hpp"

#include <string>
#include <system_error>

namespace drovara::platform {

std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

}  // namespace drovara::platform
