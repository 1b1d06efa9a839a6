/*
 * Opens the control center's window and runs its frame loop until the user closes it or the caller
 * asks to stop. Each pass runs the frame logic, lays out the top bar, the sidebar and the screen
 * area from the resulting data, and compares a signature of the draw data with the last one drawn,
 * so unchanged frames cost no rendering. Setup goes from window to toolkit context to backends to
 * application object, and teardown runs the other way. A recorder collects the drawn items, which
 * can be written out together with a picture of the frame.
 */
#include "app/control_center/control_center_window.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "app/control_center/frame_update.hpp"
#include "app/control_center/hotkey_thread.hpp"
#include "app/control_center/hud_thread.hpp"
#include "app/control_center/nav_sidebar.hpp"
#include "app/control_center/screen_router.hpp"
#include "app/control_center/status_header.hpp"
#include "app/control_center/theme.hpp"
#include "app/control_center/ui_layer.hpp"
#include "config/app_paths.hpp"
#include "config/logging.hpp"
#include "platform/env.hpp"
#include "platform/file_io.hpp"
#include "platform/replace_file.hpp"
#include "util/png_file.hpp"

namespace drovara::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kWindowLogTarget = "drovara_app::window";
constexpr float kTopBarHeight = 64;
constexpr float kSidebarWidth = 205;
constexpr double kRedrawSeconds = 0.090;
constexpr float kNavButtonWidth = 180;
constexpr float kSidebarTitleSize = 17;
constexpr float kReleaseButtonHeight = 34;
constexpr Rgb kNavSelectedStroke{20, 184, 166};
constexpr Rgb kReleaseFill{65, 24, 30};

// Reached by the refresh callback through the window's user pointer. The callback sets the flag
// when the system wants the contents again, and the loop clears it on drawing, so a frame with an
// unchanged signature still gets redrawn after the window was damaged.
struct WindowFlags {
  bool exposed = true;  // the first frame is always drawn
};

void on_window_refresh(GLFWwindow* window) {
  if (auto* flags = static_cast<WindowFlags*>(glfwGetWindowUserPointer(window))) flags->exposed = true;
}

// Latin-1 (the middle dot and the superscript two among it) and the em dash.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0};

std::optional<fs::path> dejavu_font(const char* file) {
  for (const char* folder : {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/dejavu"}) {
    fs::path candidate = fs::path(folder) / file;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The order of the calls matters, since fonts are picked by index: 0 body, 1 small, 2 heading, 3
// mono, 4 bold headline, 5 bold body, 6 bold screen title. It is all or nothing: if one of the
// three files is missing, only the toolkit's own font at index 0 is loaded, so code using a higher
// index must check the font count first.
void load_fonts(const Theme& theme) {
  ImGuiIO& io = ImGui::GetIO();
  const auto sans = dejavu_font("DejaVuSans.ttf");
  const auto mono = dejavu_font("DejaVuSansMono.ttf");
  const auto bold = dejavu_font("DejaVuSans-Bold.ttf");
  if (!sans || !mono || !bold) {
    config::log_warn(kWindowLogTarget, "DejaVu fonts not found; using the toolkit's own font");
    io.Fonts->AddFontDefault();
    return;
  }
  // The first font is the body text; the others are picked by the screens.
  io.Fonts->AddFontFromFileTTF(sans->string().c_str(), theme.body_size, nullptr, kGlyphRanges);
  io.Fonts->AddFontFromFileTTF(sans->string().c_str(), theme.small_size, nullptr, kGlyphRanges);
  io.Fonts->AddFontFromFileTTF(sans->string().c_str(), theme.heading_size, nullptr, kGlyphRanges);
  io.Fonts->AddFontFromFileTTF(mono->string().c_str(), theme.mono_size, nullptr, kGlyphRanges);
  io.Fonts->AddFontFromFileTTF(bold->string().c_str(), kHeadlineSize, nullptr, kGlyphRanges);
  io.Fonts->AddFontFromFileTTF(bold->string().c_str(), theme.body_size, nullptr, kGlyphRanges);
  io.Fonts->AddFontFromFileTTF(bold->string().c_str(), kScreenTitleSize, nullptr, kGlyphRanges);
}

// The bytes go to a neighbour such as frame.png.tmp, which then takes the target's place, so the
// target is not the file being written piece by piece.
void write_replacing(const fs::path& target, const std::string& bytes) {
  const fs::path staging = target.string() + ".tmp";
  if (platform::write_whole_file(staging, bytes, false)) return;
  (void)platform::replace_file(staging, target);
}

// frame.png (what the framebuffer holds, top row first) and items.json of one drawn frame.
void write_ui_trace(const fs::path& folder, GLFWwindow* window, const ui::Recorder& recorder, long frame) {
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  if (width <= 0 || height <= 0) return;
  std::vector<std::uint8_t> bottom_up(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  util::RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(bottom_up.size());
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // OpenGL's first row is the bottom one, while the image starts at the top. With a height of 3,
  // rows 0, 1 and 2 are taken from rows 2, 1 and 0.
  for (int y = 0; y < height; ++y) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * row,
                bottom_up.data() + static_cast<std::size_t>(height - 1 - y) * row, row);
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (auto png = util::encode_png(image)) write_replacing(folder / "frame.png", *png);
  write_replacing(folder / "items.json", ui::items_json(recorder.items(), frame));
}

ImGuiWindowFlags panel_flags() {
  return ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
}

ImVec4 panel_colour(Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

// The caller must call ImGui::End whatever this returns. Begin reads the pushed style, so popping
// straight after it keeps colour, padding and border from reaching whatever is drawn later; the 3
// must match the number of PushStyleVar calls.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, Rgb fill, ImVec2 padding, float border) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, panel_colour(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border);
  const bool open = ImGui::Begin(id, nullptr, panel_flags());
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  return open;
}

void draw_nav_sidebar(ControlCenterApp& app, ui::Recorder& recorder, const FrameData& frame) {
  const Theme& theme = control_center_theme();
  ImGuiIO& io = ImGui::GetIO();
  // The title is 17 points: the heading font, scaled down from its 18.
  const bool heading = io.Fonts->Fonts.Size > 2;
  if (heading) {
    ImGui::PushFont(io.Fonts->Fonts[2]);
    // With a heading size of 18 this is 17 / 18, about 0.94. The scale belongs to the window and
    // not to the font, so it has to be set back to 1 for the text that follows.
    ImGui::SetWindowFontScale(kSidebarTitleSize / theme.heading_size);
  }
  ui::text(recorder, "app_name", kSidebarTitle, theme.teal);
  if (heading) {
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
  }
  ui::text(recorder, "version", kSidebarVersionLabel, theme.grey);
  ImGui::Dummy(ImVec2(0, 12));
  // The highlight is worked out from the screen at the loop's start. A click changes app.screen at
  // once, and since the screen area is drawn after the sidebar, it already shows the new screen in
  // this frame; the highlight follows in the next.
  for (const NavButton& button : nav_buttons(app.screen)) {
    const ui::ButtonLook look =
        button.selected ? ui::ButtonLook{theme.teal, theme.window_fill, kNavSelectedStroke, kNavButtonWidth, 32}
                        : ui::ButtonLook{theme.text, std::nullopt, std::nullopt, kNavButtonWidth, 32};
    if (ui::styled_button(recorder, button.id, button.text, look)) app.screen = button.screen;
  }
  ImGui::Dummy(ImVec2(0, 16));
  const float card_width = ImGui::GetContentRegionAvail().x;
  ui::begin_card(theme.window_margin);
  ui::text(recorder, "card_title", "Live Session", theme.text);
  ImGui::Dummy(ImVec2(0, 4));
  for (const CardLine& line : telemetry_panel_lines(frame.telemetry, frame.display_units, *frame.status)) {
    if (line.id == "card_camera") ImGui::Dummy(ImVec2(0, 6));
    ui::text(recorder, line.id, line.text, line.colour);
  }
  ui::end_card(card_width, theme.window_margin, theme.window_fill, theme.window_border, theme.window_rounding);

  // The release button sits at the bottom, centred.
  const float bottom = ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y - kReleaseButtonHeight;
  // Only moves the cursor down: when the card already reaches past this height, the button follows
  // it instead of covering it.
  if (ImGui::GetCursorPosY() < bottom) ImGui::SetCursorPosY(bottom);
  ImGui::SetCursorPosX((ImGui::GetWindowWidth() - kNavButtonWidth) / 2);
  const ui::ButtonLook release{theme.red, kReleaseFill, theme.red, kNavButtonWidth, kReleaseButtonHeight};
  if (ui::styled_button(recorder, "release_all_button", kReleaseAllLabel, release)) {
    release_all_controls(app, *frame.status);
  }
}

// Steps 9 to 11 of the frame: the top bar, the sidebar and the screen area.
void draw_control_center(ControlCenterApp& app, ui::Recorder& recorder, const FrameData& frame) {
  const Theme& theme = control_center_theme();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 origin = viewport->Pos;
  const ImVec2 size = viewport->Size;

  if (begin_panel("drovara_top_bar", origin, ImVec2(size.x, kTopBarHeight), theme.top_bar_fill, ImVec2(16, 10), 1.0f)) {
    draw_status_header(app, frame, recorder);
  }
  ImGui::End();

  // For a 1000 by 700 viewport both lower panels start 64 from the top: the sidebar is 205 by 636
  // and the screen area gets the remaining 795 by 636.
  const float below = origin.y + kTopBarHeight;
  if (begin_panel("drovara_nav_sidebar", ImVec2(origin.x, below), ImVec2(kSidebarWidth, size.y - kTopBarHeight),
                  theme.sidebar_fill, ImVec2(12, 14), 1.0f)) {
    draw_nav_sidebar(app, recorder, frame);
  }
  ImGui::End();

  if (begin_panel("drovara_screen", ImVec2(origin.x + kSidebarWidth, below),
                  ImVec2(size.x - kSidebarWidth, size.y - kTopBarHeight), theme.screen_fill, ImVec2(16, 16), 0.0f)) {
    draw_screen_content(app, frame, recorder);
  }
  ImGui::End();
}

// The toolkit's state from the context to the window, released in reverse.
class GuiSessionResources {
 public:
  // Takes over the window. Each later step is noted only once it has been done, so an early return
  // from setup releases just what was started.
  explicit GuiSessionResources(GLFWwindow* window) : window_(window) {}
  // The OpenGL backend goes first because it frees objects in the window's GL context, and the
  // window goes last because that context ends with it. Both backends need the toolkit's context
  // alive while they shut down.
  ~GuiSessionResources() {
    if (opengl_) ImGui_ImplOpenGL3_Shutdown();
    if (glfw_) ImGui_ImplGlfw_Shutdown();
    if (context_ != nullptr) ImGui::DestroyContext(context_);
    glfwDestroyWindow(window_);
  }
  GuiSessionResources(const GuiSessionResources&) = delete;
  GuiSessionResources& operator=(const GuiSessionResources&) = delete;

  void created_context(ImGuiContext* context) { context_ = context; }
  void started_glfw() { glfw_ = true; }
  void started_opengl() { opengl_ = true; }

 private:
  GLFWwindow* window_;
  ImGuiContext* context_ = nullptr;
  bool glfw_ = false;
  bool opengl_ = false;
};

}  // namespace

// Blocks until the window closes or stop_requested returns true. GLFW must already be initialised,
// and the call belongs on the main thread, as GLFW requires for windows and events. A window or
// application object that cannot be created comes back as an error.
util::Status run_control_center_window(const WindowSettings& settings, const drive::AutopilotHandle& autopilot,
                                       const std::optional<std::string>& game,
                                       const std::function<bool()>& stop_requested) {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, settings.application_name);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, settings.application_name);
  // The toolkit keeps its window memory here and writes it until its context is destroyed, so the
  // name outlives the resources below.
  std::error_code ec;
  fs::create_directories(config::app_data_dir(), ec);
  const std::string ini_file = (config::app_data_dir() / "control-center.ini").string();
  GLFWwindow* window = glfwCreateWindow(settings.width, settings.height, settings.title.c_str(), nullptr, nullptr);
  if (window == nullptr) return util::fail(kWindowNotCreated);
  GuiSessionResources resources(window);
  glfwSetWindowSizeLimits(window, settings.min_width, settings.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  WindowFlags flags;
  glfwSetWindowUserPointer(window, &flags);
  glfwSetWindowRefreshCallback(window, on_window_refresh);

  IMGUI_CHECKVERSION();
  resources.created_context(ImGui::CreateContext());
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = ini_file.c_str();
  io.IniSavingRate = 30.0f;
  load_fonts(control_center_theme());
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  resources.started_glfw();
  // GLSL 1.30 is the shading language of OpenGL 3.0, the version asked for in the window hints.
  ImGui_ImplOpenGL3_Init("#version 130");
  resources.started_opengl();

  ControlCenterDeps deps;
  deps.autopilot = autopilot;
  deps.game = game;
  deps.apply_theme = [] { apply_theme(ImGui::GetStyle()); };
  // Called from the poller's thread; glfwPostEmptyEvent is one of the GLFW functions allowed off
  // the main thread, and it ends the wait at the bottom of the loop early.
  deps.request_redraw = [] { glfwPostEmptyEvent(); };
  // This and the next callback keep the raw window pointer, so the application object must be gone
  // before the window is destroyed. Declaring it after resources ensures that on an early way out
  // too.
  deps.window_focused = [window] { return glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0; };
  deps.set_always_on_top = [window](bool on_top) { glfwSetWindowAttrib(window, GLFW_FLOATING, on_top ? GLFW_TRUE : GLFW_FALSE); };
  deps.start_hotkeys = system_hotkey_starter();
  deps.start_hud = system_hud_starter();
  auto created = ControlCenterApp::create(std::move(deps));
  if (!created) return util::unexpected(created.error());
  std::unique_ptr<ControlCenterApp> app = std::move(*created);

  const std::optional<fs::path> trace_folder = [] () -> std::optional<fs::path> {
    auto folder = platform::env_var("DROVARA_UI_TRACE");
    if (!folder || folder->empty()) return std::nullopt;
    return fs::path(*folder);
  }();
  ui::Recorder recorder;
  std::vector<unsigned char> last_signature, signature;
  long drawn = 0, skipped = 0;
  config::log_info(kWindowLogTarget, "window open: {}", settings.title);
  while (!stop_requested() && glfwWindowShouldClose(window) == GLFW_FALSE) {
    // Minimised, only the drawing stops: hotkeys, HUD events and the HUD feed go on.
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0) {
      (void)run_frame_logic(*app);
      ++skipped;
      // Without this wait the loop would spin while the window is minimised.
      glfwWaitEventsTimeout(kRedrawSeconds);
      continue;
    }
    const FrameData frame = run_frame_logic(*app);
    // Both backends must start their frame before ImGui::NewFrame, which uses the display size and
    // input they supply.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    recorder.clear();
    draw_control_center(*app, recorder, frame);
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    // The layout is built on every pass that is not minimised, since the toolkit handles input
    // through it; only the OpenGL drawing and the buffer swap are saved when nothing has changed.
    ui::draw_signature(*data, signature);
    if (flags.exposed || signature != last_signature) {
      flags.exposed = false;
      // After the swap last_signature describes the frame being drawn, and the old buffer is
      // reused for the next signature.
      std::swap(signature, last_signature);
      int width = 0, height = 0;
      glfwGetFramebufferSize(window, &width, &height);
      glViewport(0, 0, width, height);
      glClearColor(kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(data);
      ++drawn;
      // Has to come between rendering and the swap: glReadPixels reads the back buffer, whose
      // contents are undefined once the buffers are swapped.
      if (trace_folder) write_ui_trace(*trace_folder, window, recorder, drawn);
      glfwSwapBuffers(window);
    } else {
      ++skipped;
    }
    // Woken by input, the poller's redraw request, or at the latest after 90 ms.
    glfwWaitEventsTimeout(kRedrawSeconds);
  }
  config::log_info(kWindowLogTarget, "window closed; frames drawn {} skipped {}", drawn, skipped);
  // Stops and joins the threads while the window still exists, as the poller may post an event
  // until it has ended. The destructor run by the reset then finds the work already done.
  app->on_exit();
  app.reset();
  config::log_info(kWindowLogTarget, "control center threads joined");
  return {};
}

}  // namespace drovara::app
