#pragma once
// Start-up of the desktop program: the file logger, the command line and its value checks, the
// choice of exactly one mode, and the mode's result turned into the exit status.

#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"

namespace drovara::app {

enum class Mode { gui, headless, selftest, mcp, self_improve };

// The first matching rule wins: the top-level --selftest, then the top-level --headless, then
// no subcommand (the window), then the subcommand itself (gui --selftest is the self-test).
Mode choose_mode(const Cli& cli);

// Runs the program on the calling thread with the whole argument vector (program path first)
// and returns the exit status: 0 success, 1 a mode failed (its text is on standard error),
// 2 the command line or a --game / --vehicle value was refused.
int run_main(const std::vector<std::string>& args);

}  // namespace drovara::app
