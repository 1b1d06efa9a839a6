#include "app/gui_mode.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <string>

#include "app/control_center/control_center_window.hpp"
#include "app/controller_acquisition.hpp"
#include "app/shutdown_request.hpp"
#include "config/logging.hpp"

namespace drovara::app {

namespace {


// GLFW reports its errors through a callback, on the thread that made the failing call (here
// always the main thread).
std::string g_last_glfw_error;

void remember_glfw_error(int code, const char* description) {
  g_last_glfw_error = description != nullptr ? description : fmt::format("GLFW error {}", code);
}

util::Status gui_error(std::string_view fallback) {
  const std::string text = g_last_glfw_error.empty() ? std::string(fallback) : g_last_glfw_error;
  return util::fail(fmt::format("GUI exited with error: {}", text));
}

// The toolkit between glfwInit and glfwTerminate.
class Toolkit {
 public:
  Toolkit() {
    glfwSetErrorCallback(remember_glfw_error);
    ready_ = glfwInit() == GLFW_TRUE;
  }
  ~Toolkit() {
    if (ready_) glfwTerminate();
  }
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
};

}  // namespace

std::string window_title() { return fmt::format("ETS/ATS Drovara v{}", kProgramVersion); }

util::Status run_gui(const StartupValues& values) {
  Toolkit toolkit;
  if (!toolkit.ready()) return gui_error("no display available");
  // Declared after the toolkit, so the watch's thread has ended before glfwTerminate; posting an
  // empty event is allowed from any thread and wakes the event loop.
  ShutdownRequest shutdown([] { glfwPostEmptyEvent(); });

  auto acquired = probe_service_port(values);
  if (!acquired) return util::unexpected(acquired.error());
  service::ServiceHandle& handle = **acquired;

  const WindowSettings window{window_title(), kApplicationName, kWindowWidth, kWindowHeight, kWindowMinWidth,
                              kWindowMinHeight};
  std::optional<std::string> game;
  if (values.game) game = std::string(game_id_text(*values.game));
  util::Status result = run_control_center_window(window, handle.autopilot(), game, [&] { return shutdown.requested(); });
  if (!result) {
    // GLFW's own text says best why a window could not be made; start-up failures speak for themselves.
    result = result.error().message == kWindowNotCreated ? gui_error(kWindowNotCreated)
                                                          : util::fail(fmt::format("GUI exited with error: {}", result.error().message));
  }
  // Whether the window ended normally or never opened, the service is shut down the same way.
  shut_down_service(handle);
  return result;
}

}  // namespace drovara::app
