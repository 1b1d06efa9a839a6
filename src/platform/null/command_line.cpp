#include "platform/command_line.hpp"

namespace drovara::platform {

// The system passes the bytes as they were given; a UTF-8 system's names are UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv) {
  return argc > 0 && argv != nullptr ? std::vector<std::string>(argv, argv + argc) : std::vector<std::string>{};
}

}  // namespace drovara::platform
