#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace drovara::app::installer {

std::string sha256_hex(std::string_view bytes);

// The digest of a file's whole content, or the system's text of the read error.
util::Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// The system's text of an error code, as the platform layer writes it ("text (os error N)").
std::string system_error_text(const std::error_code& ec);

}  // namespace drovara::app::installer
