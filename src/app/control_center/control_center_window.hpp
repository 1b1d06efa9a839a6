#pragma once
// The control center window: GLFW with an OpenGL 3 context and Dear ImGui, drawing the
// application object's frame. Runs on the main thread between glfwInit and glfwTerminate.

#include <functional>
#include <optional>
#include <string>

#include "drive/autopilot.hpp"
#include "util/result.hpp"

namespace drovara::app {

struct WindowSettings {
  std::string title;
  const char* application_name = "";
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

inline constexpr const char* kWindowNotCreated = "the window could not be created";

// Opens the window, runs the control center until the window closes or `stop_requested` turns
// true (whoever sets it calls glfwPostEmptyEvent), then stops every control center thread.
// With DROVARA_UI_TRACE=<folder>, each drawn frame that changed leaves frame.png and items.json
// there.
util::Status run_control_center_window(const WindowSettings& window, const drive::AutopilotHandle& autopilot,
                                       const std::optional<std::string>& game,
                                       const std::function<bool()>& stop_requested);

}  // namespace drovara::app
