#pragma once
// Paths made from UTF-8 text (environment variables, arguments, typed folders, files we read).
// On Windows std::filesystem::path reads a narrow string in the ANSI code page, which spells
// most names wrongly; from char8_t text it reads UTF-8, and on Linux the bytes stay as they are.

#include <filesystem>
#include <string>
#include <string_view>

namespace drovara::platform {

inline std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace drovara::platform
