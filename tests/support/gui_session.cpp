/*
 * Runs a GUI program on a private X display and lets a test operate it. The constructor fills the
 * environment, starts Xvfb and, if asked, a scripted host; start_program comes after that. Input
 * goes out as short xdotool runs, and results come back as trace files in the temporary folder,
 * which wait_for_items polls. Clicks take their position from the items document the caller passes
 * in, so it should be a recent one. A setup step that fails leaves its reason in failure_ and ends
 * the constructor early, so a test checks failure() first.
 */
#include "support/gui_session.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <type_traits>

#include "platform/env.hpp"
#include "platform/process_spawn.hpp"
#include "service/line_socket.hpp"

namespace drovara::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounded polls: a broken program fails the test instead of hanging it; no claim about speed.
constexpr int kGuiPollSteps = 1500;
// 1500 steps of 20 ms bound a full wait at about 30 seconds of sleeping, plus the time the checks
// take.
constexpr auto kGuiPollStep = 20ms;

// Strips the end only. Line breaks between several lines of output stay, which is why callers cut
// at the first one.
std::string trimmed_text(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Names the first tool that is missing, so with both absent only Xvfb is reported.
std::optional<std::string> GuiSession::missing_tools() {
  if (!platform::find_program_on_path("Xvfb")) return std::string("Xvfb not found");
  if (!platform::find_program_on_path("xdotool")) return std::string("xdotool not found");
  return std::nullopt;
}

GuiSession::GuiSession(Options options) {
  env_.set("DROVARA_LOG_DIR", log_dir().string());
  env_.set("TARVOSSA_TUNING", (tmp_ / "tuning.json").string());
  env_.set("TARVOSSA_CONFIG", (tmp_ / "config.json").string());
  if (options.own_game_and_service) {
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_ / "localappdata").string());
    env_.set("XDG_CONFIG_HOME", (tmp_ / "xdg").string());
  }
  env_.set("DROVARA_UI_TRACE", (tmp_ / "trace").string());
  // The GL driver is unloaded before the leak check runs, so its own allocations can be neither
  // attributed nor suppressed; the program's code is leak-checked by its unit tests.
  env_.set("ASAN_OPTIONS", "detect_leaks=0");
  if (options.own_game_and_service) {
    section_ = "Local\\" + unique_name("drovara-gui");
    env_.set("TARVOSSA_SHM", section_);
    // Binding port 0 lets the system choose a free port. The listener is closed again so that the
    // service can bind that number; if no listener came up, port_ is 0.
    auto free = service::LoopbackListener::bind(0);
    port_ = free.listener ? free.listener->address().port : 0;
    free.listener.reset();
    env_.set("TARVOSSA_PORT", std::to_string(port_));
  } else {
    // Section and port are read back from the environment here, so game() and port() refer to the
    // ones the rig already uses. An unset port counts as 0.
    section_ = platform::env_var("TARVOSSA_SHM").value_or("");
    const std::string port = platform::env_var("TARVOSSA_PORT").value_or("0");
    port_ = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  }

  const auto xvfb = platform::find_program_on_path("Xvfb");
  xdotool_path_ = platform::find_program_on_path("xdotool");
  if (!xvfb || !xdotool_path_) {
    failure_ = missing_tools().value_or("tools missing");
    return;
  }
  // Xvfb picks a free display number itself and writes it to its standard output.
  platform::SpawnOptions spawn;
  spawn.stdout_file = tmp_ / "xvfb.out";
  spawn.stderr_file = tmp_ / "xvfb.err";
  platform::OsError error;
  xvfb_ = platform::ChildProcess::spawn(*xvfb, {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                        spawn, error);
  if (!xvfb_) {
    failure_ = "Xvfb did not start: " + error.message;
    return;
  }
  std::string display;
  for (int i = 0; i < kGuiPollSteps && display.empty(); ++i) {
    if (fs::exists(tmp_ / "xvfb.out")) {
      const std::string text = read_file(tmp_ / "xvfb.out");
      // The number counts only once its line end is there, because a poll may catch the file half
      // written: "9" could still become "99".
      if (!text.empty() && text.back() == '\n') display = trimmed_text(text);
    }
    if (display.empty()) {
      // An Xvfb that has exited ends the wait at once; its error output then goes into failure_.
      if (xvfb_->try_wait()) break;
      std::this_thread::sleep_for(kGuiPollStep);
    }
  }
  if (display.empty()) {
    failure_ = "Xvfb gave no display: " + read_file(tmp_ / "xvfb.err");
    return;
  }
  // Set before the program or xdotool runs, since X clients find their display through this
  // variable.
  env_.set("DISPLAY", ":" + display);
  if (options.scripted_host && options.own_game_and_service) {
    // The factory holds its own shared_ptr to the fake, so controller() and the host work on the
    // same object.
    auto hosted = service::acquire_service(
        [fake = fake_]() -> util::Result<drive::AutopilotHandle> { return drive::AutopilotHandle(fake); });
    if (!hosted) {
      failure_ = "the scripted host did not start: " + hosted.error().message;
      return;
    }
    host_ = std::move(*hosted);
  }
}

// The order matters: the program ends while its host, the shared section and the display still
// exist, and the display goes last.
GuiSession::~GuiSession() {
  program_.reset();  // a program still running is killed and reaped
  if (host_) host_->close();
  host_.reset();
  game_.reset();
  xvfb_.reset();
}

// A second call, or one in a session without a host, does nothing.
void GuiSession::stop_host() {
  if (host_) host_->close();
  host_.reset();
}

PluginSide& GuiSession::game() {
  if (!game_) {
    PluginSide::Options options;
    options.game_process_id = platform::current_process_id();  // the test plays the game process
    game_ = std::make_unique<PluginSide>(section_, options);
  }
  return *game_;
}

// True means only that the process was spawned. A program that ends right afterwards shows up as a
// wait_for_items that gives none.
bool GuiSession::start_program(const fs::path& path, const std::vector<std::string>& args) {
  platform::SpawnOptions spawn;
  spawn.stdout_file = tmp_ / "program.out";
  spawn.stderr_file = tmp_ / "program.err";
  platform::OsError error;
  program_ = platform::ChildProcess::spawn(path, args, spawn, error);
  if (!program_) failure_ = "the program did not start: " + error.message;
  return program_ != nullptr;
}

// None means that no program was started or that it outlasted the wait. program_ is kept either
// way, and the destructor ends one that is still running.
std::optional<int> GuiSession::stop_program() {
  if (!program_) return std::nullopt;
  program_->request_termination(platform::TerminationSignal::terminate);
  for (int i = 0; i < kGuiPollSteps; ++i) {
    if (auto code = program_->try_wait()) return code;
    std::this_thread::sleep_for(kGuiPollStep);
  }
  return std::nullopt;
}

std::string GuiSession::program_stderr() const {
  const fs::path file = tmp_ / "program.err";
  return fs::exists(file) ? read_file(file) : std::string();
}

std::optional<util::Json> GuiSession::wait_for_items(const std::function<bool(const util::Json& items)>& ready) {
  return wait_for_items(ready, kGuiPollSteps * kGuiPollStep);
}

// Each step reads the file afresh and passes on only a document that parsed, so a missing or
// half-written file costs one more step and is no error.
std::optional<util::Json> GuiSession::wait_for_items(const std::function<bool(const util::Json& items)>& ready,
                                                     std::chrono::milliseconds timeout) {
  const fs::path file = tmp_ / "trace" / "items.json";
  // Dividing two durations gives a whole number: 5 s / 20 ms is 250 steps. A timeout below 20 ms
  // gives 0, and the file is then not read at all.
  const auto steps = timeout / kGuiPollStep;
  for (std::remove_const_t<decltype(steps)> i = 0; i < steps; ++i) {
    if (fs::exists(file)) {
      if (auto items = util::parse_json(read_file(file)); items && ready(*items)) return *items;
    }
    // Checked after the file, so the items left by a program that ended before this call are still
    // looked at once.
    if (program_ && program_->try_wait()) return std::nullopt;
    std::this_thread::sleep_for(kGuiPollStep);
  }
  return std::nullopt;
}

// Returns a copy of the first entry with this id, so the result does not depend on the document
// staying alive.
std::optional<util::Json> GuiSession::item(const util::Json& items, std::string_view id) {
  const auto list = items.find("items");
  if (list == items.end() || !list->is_array()) return std::nullopt;
  for (const util::Json& entry : *list) {
    if (entry.value("id", std::string()) == id) return entry;
  }
  return std::nullopt;
}

// A missing item, an item without text and an item whose text is empty all give the same result;
// item() tells the first case apart.
std::string GuiSession::item_text(const util::Json& items, std::string_view id) {
  const auto found = item(items, id);
  return found ? found->value("text", std::string()) : std::string();
}

std::optional<util::RgbaImage> GuiSession::frame() const {
  auto image = util::read_png_file(tmp_ / "trace" / "frame.png");
  if (!image) return std::nullopt;
  return std::move(*image);
}

// Waits for xdotool to end. `out` is filled even when the command failed, so callers look at the
// result first and at the text second.
bool GuiSession::xdotool(const std::vector<std::string>& args, std::string* out) {
  if (!xdotool_path_) return false;
  platform::SpawnOptions spawn;
  spawn.stdout_file = tmp_ / "xdotool.out";
  spawn.stderr_file = tmp_ / "xdotool.err";
  platform::OsError error;
  const auto exit = platform::run_process(*xdotool_path_, args, error, spawn);
  if (out != nullptr) *out = trimmed_text(read_file(tmp_ / "xdotool.out"));
  return exit && exit->success();
}

// Searches by process id, so start_program must have come first. --sync waits for a window to
// appear; of several matches, one per line, the first is taken.
std::optional<std::string> GuiSession::window_id() {
  if (!program_) return std::nullopt;
  std::string out;
  if (!xdotool({"search", "--sync", "--pid", std::to_string(program_->pid())}, &out) || out.empty()) {
    return std::nullopt;
  }
  return out.substr(0, out.find('\n'));
}

// xdotool arguments that move the pointer to the middle of an item, then do `tail`.
std::optional<std::vector<std::string>> GuiSession::pointer_to(const util::Json& items, std::string_view id,
                                                               std::vector<std::string> tail) {
  const auto found = item(items, id);
  const auto window = window_id();
  if (!found || !window) return std::nullopt;
  const util::Json& rect = found->at("rect");
  // rect holds x, y, width and height relative to the window: [10, 20, 100, 30] gives the point
  // 60, 35.
  const long x = std::lround(rect.at(0).get<double>() + rect.at(2).get<double>() / 2);
  const long y = std::lround(rect.at(1).get<double>() + rect.at(3).get<double>() / 2);
  // The pointer arrives first, so the toolkit sees it hover before the press.
  std::vector<std::string> args{"mousemove", "--window", *window, std::to_string(x), std::to_string(y), "sleep", "0.2"};
  // The tail joins the same command chain, so a single xdotool process moves, pauses and then
  // acts.
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

bool GuiSession::click(const util::Json& items, std::string_view id) {
  // The button stays down for 0.15 s, so press and release do not arrive together.
  const auto args = pointer_to(items, id, {"mousedown", "1", "sleep", "0.15", "mouseup", "1"});
  return args && xdotool(*args);
}

bool GuiSession::press_keys(std::string_view keys) {
  const auto window = window_id();
  if (!window) return false;
  // With --sync the keys are sent only after the window has the focus.
  return xdotool({"windowfocus", "--sync", *window, "key", std::string(keys)});
}

}  // namespace drovara::testing

namespace drovara::testing {

bool GuiSession::press_keys_elsewhere(std::string_view keys) {
  std::string root;
  // Depth 0 looks no further than the root window. The focus change below has no --sync; a fixed
  // pause of 0.2 s stands in for it.
  if (!xdotool({"search", "--maxdepth", "0", "--name", ""}, &root) || root.empty()) return false;
  return xdotool({"windowfocus", root.substr(0, root.find('\n')), "sleep", "0.2", "key", std::string(keys)});
}

}  // namespace drovara::testing

namespace drovara::testing {

// Pairs with release_pointer: the button stays down after this xdotool process has ended.
bool GuiSession::press_on(const util::Json& items, std::string_view id) {
  const auto args = pointer_to(items, id, {"mousedown", "1"});
  return args && xdotool(*args);
}

bool GuiSession::release_pointer() { return xdotool({"mouseup", "1"}); }

}  // namespace drovara::testing

namespace drovara::testing {

std::optional<util::Json> GuiSession::type_into(const util::Json& items, std::string_view id, const std::string& text) {
  std::optional<util::Json> shown = items;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Selecting all and deleting first keeps text from an earlier try from piling up. A command
    // that fails ends the whole call; only text that does not show leads to another try.
    if (!click(*shown, id) || !press_keys("ctrl+a") || !press_keys("BackSpace") || !run_xdotool({"type", "--delay", "20", text})) {
      return std::nullopt;
    }
    auto typed = wait_for_items([&](const util::Json& now) { return item_text(now, id) == text; }, 5s);
    if (typed) return typed;
    // The next try clicks by fresh items, since the field may have moved. If it does not come back
    // within the full wait, the call gives up.
    shown = wait_for_items([&](const util::Json& now) { return item(now, id).has_value(); });
    if (!shown) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace drovara::testing

namespace drovara::testing {

std::optional<GuiSession::ShownWindow> GuiSession::shown_window(std::string_view name) {
  std::string found;
  if (!xdotool({"search", "--sync", "--onlyvisible", "--name", std::string(name)}, &found) || found.empty()) {
    return std::nullopt;
  }
  ShownWindow window;
  window.id = found.substr(0, found.find('\n'));
  std::string geometry;
  if (!xdotool({"getwindowgeometry", window.id}, &geometry)) return std::nullopt;
  // "Window N\n  Position: X,Y (screen: 0)\n  Geometry: WxH"
  const auto at = geometry.find("Position: ");
  const auto size_at = geometry.find("Geometry: ");
  if (at == std::string::npos || size_at == std::string::npos) return std::nullopt;
  char separator = 0;
  // Both labels are ten characters long, so + 10 lands on the number. "12,34 (screen: 0)" gives x
  // 12, the comma in separator and y 34; the rest is ignored.
  std::istringstream position(geometry.substr(at + 10));
  position >> window.x >> separator >> window.y;
  std::istringstream size(geometry.substr(size_at + 10));
  size >> window.width >> separator >> window.height;
  // A number that did not parse leaves its stream failed, so a half-read geometry is not returned.
  if (!position || !size) return std::nullopt;
  return window;
}

}  // namespace drovara::testing
