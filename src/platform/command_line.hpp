#pragma once
// The program's command line as UTF-8 text. Windows hands main() its arguments in the ANSI code
// page, which cannot spell most file names; the wide command line holds them exactly. A path
// argument becomes a path through utf8_path (platform/utf8_path.hpp).

#include <string>
#include <vector>

namespace drovara::platform {

// The arguments, the program's name first. Linux (and null): argv as given. Windows: the wide
// command line split as the C runtime splits it, each argument in UTF-8 (an unpaired surrogate
// becoming U+FFFD); argv when the system cannot split it.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace drovara::platform
