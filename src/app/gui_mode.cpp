#include "app/gui_mode.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <string>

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

class Window {
 public:
  Window() {
    // The control center will draw with its own renderer; the empty window needs no context.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, kApplicationName);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kApplicationName);
    window_ = glfwCreateWindow(kWindowWidth, kWindowHeight, window_title().c_str(), nullptr, nullptr);
    if (window_ != nullptr) glfwSetWindowSizeLimits(window_, kWindowMinWidth, kWindowMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
  }
  ~Window() {
    if (window_ != nullptr) glfwDestroyWindow(window_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  GLFWwindow* get() const { return window_; }

 private:
  GLFWwindow* window_ = nullptr;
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

  util::Status result;
  {
    Window window;
    if (window.get() == nullptr) {
      result = gui_error("the window could not be created");
    } else {
      config::log_info(kProgramLogTarget, "window open: {}", window_title());
      while (!shutdown.requested() && glfwWindowShouldClose(window.get()) == GLFW_FALSE) glfwWaitEvents();
      config::log_info(kProgramLogTarget, "window closed");
    }
  }
  // Whether the window ended normally or never opened, the service is shut down the same way.
  shut_down_service(handle);
  return result;
}

}  // namespace drovara::app
