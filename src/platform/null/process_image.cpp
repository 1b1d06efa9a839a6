/*
 * Answers that no process has a known image path.
 */
#include "platform/process_image.hpp"

namespace drovara::platform {

std::optional<std::filesystem::path> process_image_path(std::uint32_t) { return std::nullopt; }

}  // namespace drovara::platform
