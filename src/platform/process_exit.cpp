/*
 * Turns a child's exit into one line of text, testing for a signal first because `code` then holds
 * the signal number.
 */
#include <cstdio>

#include "platform/process_spawn.hpp"

namespace drovara::platform {

std::string exit_status_text(const ProcessExit& exit) {
  if (exit.signalled) return "signal: " + std::to_string(exit.code);
  if ((exit.code & 0x8000'0000u) != 0) {
    // "0x", at most eight digits and the terminator take 11 bytes, so 16 suffice.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(exit.code));
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(exit.code);
}

}  // namespace drovara::platform
