#pragma once
// The headless mode: the controller and its service without a window, until Ctrl+C, a kill or
// the terminal closing.

#include <string>

#include "app/cli.hpp"
#include "util/result.hpp"

namespace drovara::app {

// "ETS/ATS Drovara v2.0.0.0 headless service running. Press Ctrl+C to stop."
std::string headless_banner();

// Acquires the controller (hosting it or joining its host), prints the banner, then, until a
// termination request, says when it waits for the game and when the game is found or lost; a
// --vehicle choice made before the game has loaded a vehicle is applied once it has. Shuts the
// service down cleanly. Fails only with the acquisition's text or a refused vehicle choice.
util::Status run_headless(const StartupValues& values);

}  // namespace drovara::app
