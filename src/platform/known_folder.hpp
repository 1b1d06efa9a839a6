#pragma once
// The system's own answer for a per-user base folder, asked when the environment variable of the
// same name is unset (folders.cpp). Implemented once per platform layer.

#include <filesystem>
#include <optional>

namespace drovara::platform {

enum class KnownFolder { roaming_app_data, local_app_data, user_profile };

std::optional<std::filesystem::path> known_folder(KnownFolder folder);

}  // namespace drovara::platform
