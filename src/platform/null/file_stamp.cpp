/*
 * Answers that no path has a known stamp.
 */
#include "platform/file_stamp.hpp"

namespace drovara::platform {

std::optional<FileStamp> file_stamp(const std::filesystem::path&) { return std::nullopt; }

}  // namespace drovara::platform
