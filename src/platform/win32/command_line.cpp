/*
 * Rebuilds the arguments as narrow strings from the wide command line Windows keeps, falling back
 * to the given argv when the parse fails. CommandLineToArgvW returns a single block, so one
 * LocalFree releases it.
 */
#include "platform/command_line.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/win32/wide.hpp"

namespace drovara::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return argc > 0 && argv != nullptr ? std::vector<std::string>(argv, argv + argc) : std::vector<std::string>{};
  }
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace drovara::platform
