/*
 * Answers that none of the known folders exists.
 */
#include "platform/known_folder.hpp"

namespace drovara::platform {

std::optional<std::filesystem::path> known_folder(KnownFolder) { return std::nullopt; }

}  // namespace drovara::platform
