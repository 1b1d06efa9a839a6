#pragma once
// What the build knows of the game plug-in it produced alongside this program. The definitions
// are generated at build time from the plug-in file (see CMakeLists.txt); a build without the
// plug-in target gets empty values.

#include <string_view>

namespace drovara::app::installer {

// SHA-256 of the plug-in file built with this program (64 lower-case hex digits), or empty.
std::string_view built_plugin_sha256();

// Where the build wrote that plug-in file, or empty. Only developer builds look there.
std::string_view built_plugin_output();

}  // namespace drovara::app::installer
