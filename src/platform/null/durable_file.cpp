/*
 * Refuses both flushing steps with false and touches no file.
 */
#include "platform/durable_file.hpp"

namespace drovara::platform {

bool write_file_flushed(const std::filesystem::path&, std::string_view) { return false; }
bool flush_parent_folder(const std::filesystem::path&) { return false; }

}  // namespace drovara::platform
