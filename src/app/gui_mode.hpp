#pragma once
// The window mode: the control center window, titled,
// sized and named as below, open while the acquired service runs, and
// ended by closing it or by a termination request.

#include <string>

#include "app/cli.hpp"
#include "util/result.hpp"

namespace drovara::app {

// "ETS/ATS Drovara v2.0.0.0"
std::string window_title();

inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 740;
inline constexpr int kWindowMinWidth = 860;
inline constexpr int kWindowMinHeight = 600;
inline constexpr const char* kApplicationName = "ETS-ATS Drovara";

// Opens the display first, so a machine without one fails ("GUI exited with error: ...")
// without taking the service port; then acquires the controller, shows the window until it is
// closed or a termination request comes, and shuts the service down cleanly.
util::Status run_gui(const StartupValues& values);

}  // namespace drovara::app
