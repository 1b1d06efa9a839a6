#pragma once
// A control center under test: its own virtual X display (Xvfb), a scripted controller host (the
// real RPC server over a FakeAutopilot whose status the test sets) that the program joins as a
// client, the plug-in side of the shared section for telemetry, and xdotool to focus, click and
// type. The program runs with DROVARA_UI_TRACE, so each changed frame leaves frame.png and
// items.json for the test to read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "service/service_acquisition.hpp"
#include "support/fake_autopilot.hpp"
#include "support/plugin_side.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"
#include "util/png_file.hpp"

namespace drovara::testing {

class GuiSession {
 public:
  // Why the session cannot run here ("Xvfb not found", "xdotool not found"), none when it can.
  static std::optional<std::string> missing_tools();

  struct Options {
    bool scripted_host = true;  // false: the program hosts the controller itself
    // false: the program meets the shared section, the service port and the app-data folders
    // (with the service's key) already named in the environment, a closed-loop rig's, whose
    // controller it then joins; no scripted host is started.
    bool own_game_and_service = true;
  };
  GuiSession() : GuiSession(Options{}) {}
  explicit GuiSession(Options options);
  // Ends the program (killed if still running), the host and the display.
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  // Empty when the display and the host came up; else what failed.
  const std::string& failure() const { return failure_; }

  FakeAutopilot& controller() { return *fake_; }
  // Closes the scripted host: the program's controller stops answering.
  void stop_host();
  // The game's side of the shared section, opened on first use.
  PluginSide& game();
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return tmp_.path(); }
  std::filesystem::path log_dir() const { return tmp_ / "logs"; }

  // Starts the program at `program` with `args`; false (and the reason in failure()) if it cannot.
  bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args = {"gui"});
  platform::ChildProcess* program() { return program_.get(); }
  // Asks the program to end as a termination request does and waits for its exit code.
  std::optional<int> stop_program();
  std::string program_stderr() const;

  // Polls items.json until `ready` holds for it (bounded); the items, or none.
  std::optional<util::Json> wait_for_items(const std::function<bool(const util::Json& items)>& ready);
  // The same, giving up after `timeout` (for a test that tries again).
  std::optional<util::Json> wait_for_items(const std::function<bool(const util::Json& items)>& ready,
                                           std::chrono::milliseconds timeout);
  // Clicks a text field, empties it and types `text`, until the field shows it (three tries: a
  // click may not focus the field while the machine is busy). The items showing it, or none.
  std::optional<util::Json> type_into(const util::Json& items, std::string_view id, const std::string& text);
  // The item with this id in an items.json document.
  static std::optional<util::Json> item(const util::Json& items, std::string_view id);
  static std::string item_text(const util::Json& items, std::string_view id);
  std::optional<util::RgbaImage> frame() const;

  // Moves the pointer to the item's centre and clicks the left button.
  bool click(const util::Json& items, std::string_view id);
  // Focuses the window and presses the keys ("ctrl+alt+a", "Return").
  bool press_keys(std::string_view keys);
  // Gives the keyboard focus to the root window (away from the program's) and presses the keys
  // there, as a user typing into another program would.
  bool press_keys_elsewhere(std::string_view keys);
  // Moves the pointer to the item's centre and presses the left button, leaving it down.
  bool press_on(const util::Json& items, std::string_view id);
  // Lets the left button go where the pointer is.
  bool release_pointer();
  // A shown top-level window of that name and where it stands on the screen; none when no such
  // window shows within xdotool's own wait.
  struct ShownWindow {
    std::string id;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<ShownWindow> shown_window(std::string_view name);
  // Runs xdotool with `args` on the session's display; its standard output, trimmed, in `out`.
  bool run_xdotool(const std::vector<std::string>& args, std::string* out = nullptr) { return xdotool(args, out); }

 private:
  bool xdotool(const std::vector<std::string>& args, std::string* out = nullptr);
  std::optional<std::string> window_id();
  std::optional<std::vector<std::string>> pointer_to(const util::Json& items, std::string_view id,
                                                     std::vector<std::string> tail);

  TempDir tmp_;
  ScopedEnv env_;
  std::string failure_;
  std::uint16_t port_ = 0;
  std::string section_;
  std::shared_ptr<FakeAutopilot> fake_ = std::make_shared<FakeAutopilot>();
  std::unique_ptr<platform::ChildProcess> xvfb_;
  std::unique_ptr<service::ServiceHandle> host_;
  std::unique_ptr<PluginSide> game_;
  std::unique_ptr<platform::ChildProcess> program_;
  std::optional<std::filesystem::path> xdotool_path_;
};

}  // namespace drovara::testing
