/*
 * Answers that no path has a known identity.
 */
#include "platform/file_identity.hpp"

namespace drovara::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path&) { return std::nullopt; }

}  // namespace drovara::platform
