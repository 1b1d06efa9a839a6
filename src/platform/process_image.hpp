#pragma once
// The full path of the executable another process was started from.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace drovara::platform {

// Nothing when the process cannot be asked (gone, not ours to query) or the system gives no path.
std::optional<std::filesystem::path> process_image_path(std::uint32_t pid);

}  // namespace drovara::platform
