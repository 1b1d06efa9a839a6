#pragma once
// The library folders listed in Steam's libraryfolders.vdf.
//
// Only the "path" lines are read, line by line: the text between the first and second double
// quote must be "path" (any letter case) and the value is the text after the third quote, up to
// the fourth or the end of the line, with each doubled backslash made single. Braces, other keys
// and nesting are not looked at, so a file of a newer Steam with more keys reads the same.

#include <string>
#include <string_view>
#include <vector>

namespace drovara::app::installer {

// The "path" values in file order, duplicates kept. The text must be valid UTF-8 (the caller
// checks; this only splits).
std::vector<std::string> vdf_library_paths(std::string_view text);

}  // namespace drovara::app::installer
