/*
 * Answers that there is no documents folder.
 */
#include "platform/documents_folder.hpp"

namespace drovara::platform {

std::optional<std::filesystem::path> documents_dir() { return std::nullopt; }

}  // namespace drovara::platform
