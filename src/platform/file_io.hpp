#pragma once
// Whole-file reads and writes that report the system's own error text, which the standard
// streams lose.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os_error.hpp"

namespace drovara::platform {

// Reads every byte of the file into `out`. A folder, a missing file or a failed read is an error.
std::optional<OsError> read_whole_file(const std::filesystem::path& path, std::string& out);

// Creates or truncates the file and writes `bytes` in one pass. With `flush_to_disk` the data
// reach the disk before this returns, so a rename that follows never publishes an empty file
// after a power cut.
std::optional<OsError> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                        bool flush_to_disk);

// The system's text for an error code from std::filesystem, in the same form as os_error_text.
std::string os_error_text(const std::error_code& ec);

}  // namespace drovara::platform
