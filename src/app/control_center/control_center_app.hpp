#pragma once
// The control center's application object: everything the window keeps from one frame to the
// next, and the background threads it starts (status poller, command worker, and through their
// seams the global-hotkey and HUD threads). Used on the GUI thread only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/control_center/gui_command.hpp"
#include "app/game_discovery.hpp"
#include "app/control_center/settings_snapshot.hpp"
#include "app/control_center/status_poller.hpp"
#include "config/ui_preferences.hpp"
#include "drive/autopilot.hpp"
#include "overlay/hotkey.hpp"
#include "overlay/hud_messages.hpp"
#include "platform/clock.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace drovara::app {

inline constexpr const char* kPollerThreadName = "drovara-gui-poller";
inline constexpr const char* kCommandThreadName = "drovara-gui-commands";
inline constexpr const char* kHotkeyThreadName = "drovara-hotkeys";
inline constexpr const char* kHudThreadName = "drovara-hud-overlay";
inline constexpr const char* kDllScanThreadName = "drovara-dll-scan";

enum class ControlCenterScreen : std::uint8_t { Drive = 0, Features = 1, Settings = 2, Overlay = 3, InstallerLogs = 4 };

// Starts a named thread running `body`, or fails with the system's text.
using ThreadSpawner = std::function<util::Result<std::thread>(std::string_view name, std::function<void()> body)>;
// Real threads: named (truncated for the system), every exception caught and logged.
ThreadSpawner system_thread_spawner();

using HotkeyEventChannel = util::Channel<std::uint8_t>;
// Codes the hotkey thread may leave unread before it drops further presses.
inline constexpr std::size_t kHotkeyChannelCapacity = 32;
// The body of one background scan: replaces the list as a whole, then clears the flag.
using DllScanBody = std::function<void(std::shared_ptr<installer::InstallList> installs,
                                       std::shared_ptr<std::atomic<bool>> running)>;

// Notified by a scan thread once it has stored its result.
struct DllScanDone {
  std::mutex mu;
  std::condition_variable cv;
};

// Seams for the hotkey and HUD threads: each may spawn its thread through the spawner and store
// the join handle in the handle; when it does nothing the window runs without that function.
using HotkeyStarter = std::function<void(overlay::HotkeyThreadHandle& handle,
                                         std::shared_ptr<HotkeyEventChannel> events, const ThreadSpawner& spawn)>;
using HudStarter = std::function<void(overlay::HudThreadHandle& handle, std::shared_ptr<overlay::HudEventChannel> events,
                                      const config::UIPreferences& prefs, const overlay::StatusView& first_view,
                                      const ThreadSpawner& spawn)>;

struct ControlCenterDeps {
  drive::AutopilotHandle autopilot;
  std::optional<std::string> game;  // "eut2" or "ats"; none: automatic
  // Empty members get the real thing: reads of `autopilot`, the shared section, the system clock,
  // real threads, ui-preferences.json beside config.json.
  ControllerReads reads;
  TelemetrySourceFactory make_link;
  platform::Clock* clock = nullptr;
  ThreadSpawner spawn;
  std::function<config::UIPreferences()> load_prefs;
  std::function<void()> apply_theme;     // the window's style; first of all
  std::function<void()> request_redraw;  // called by the poller after each cycle
  HotkeyStarter start_hotkeys;
  HudStarter start_hud;
  // The window's keyboard focus; empty: always focused.
  std::function<bool()> window_focused;
  // The background scan's body; empty: installer::run_dll_scan.
  DllScanBody dll_scan;
  // ui-preferences.json; none: beside config.json.
  std::optional<std::filesystem::path> ui_prefs_path;
  // The window shell's level: always on top (true) or normal; empty: the request is dropped.
  std::function<void(bool always_on_top)> set_always_on_top;
  // Finds the program's own plug-in copy; empty: installer::locate_plugin_source.
  std::function<std::optional<std::filesystem::path>()> locate_plugin;
};

class ControlCenterApp {
 public:
  // Fails (and leaves no thread running) with "failed spawning poller thread: {}" or "failed
  // spawning command worker thread: {}".
  static util::Result<std::unique_ptr<ControlCenterApp>> create(ControlCenterDeps deps);
  ~ControlCenterApp();
  ControlCenterApp(const ControlCenterApp&) = delete;
  ControlCenterApp& operator=(const ControlCenterApp&) = delete;

  // Builds the context from `status` (the status on screen), reads the epoch and queues the
  // command; never blocks, and a gone worker drops it. `notice` goes to the event log once the
  // controller has accepted the command, never for a refusal.
  void send_gui_command(const util::Json& status, GuiCommand command,
                        std::optional<std::string> notice = std::nullopt);
  // Queues the commands in order; `notice` goes to the event log once the controller has accepted
  // every one of them.
  void send_gui_commands(const util::Json& status, std::vector<GuiCommand> batch, std::string notice);

  // The frame's intake: the snapshot copy, the settings refresh, the worker's error lines and
  // confirmation lines.
  PollerSnapshot begin_frame();

  void push_event_log(std::string line) { event_log.push(std::move(line)); }

  // Stops every thread in the fixed order; runs once, later calls do nothing.
  void on_exit();

  // Fields in the order their resources are released.
  drive::AutopilotHandle autopilot;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::thread> poller_thread;
  std::shared_ptr<SharedSnapshot> snapshot;
  std::shared_ptr<CommandChannel> commands = std::make_shared<CommandChannel>();
  std::shared_ptr<std::atomic<std::uint64_t>> command_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::thread> command_thread;
  std::shared_ptr<ErrorChannel> command_errors = std::make_shared<ErrorChannel>();
  std::shared_ptr<NoticeChannel> command_notices = std::make_shared<NoticeChannel>();
  std::optional<overlay::HudThreadHandle> hud;
  std::shared_ptr<overlay::HudEventChannel> hud_events = std::make_shared<overlay::HudEventChannel>();
  std::optional<overlay::HotkeyThreadHandle> hotkeys;
  std::shared_ptr<HotkeyEventChannel> hotkey_events = std::make_shared<HotkeyEventChannel>(kHotkeyChannelCapacity);

  std::string features_filter;
  std::set<std::string> held_inputs;
  // The names of held_inputs a HUD chip holds: the HUD, not this window, ends those holds (the chip
  // lets go), so the window's focus loss leaves them alone. The game is usually in front of the
  // window while a HUD chip is held.
  std::set<std::string> hud_held_inputs;
  config::UIPreferences ui_prefs;
  SettingsBuffer settings;
  EventLog event_log;
  platform::Clock::SteadyTime last_hud_push{};
  bool hud_visible = false;
  bool show_route_corridor = false;
  bool projection_3d = true;
  bool pinned = false;
  bool exited = false;
  ControlCenterScreen screen = ControlCenterScreen::Drive;

  // The installer's scan, shared with a detached scan thread that may outlive the window.
  std::shared_ptr<installer::InstallList> installs = std::make_shared<installer::InstallList>();
  std::shared_ptr<std::atomic<bool>> dll_scan_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DllScanDone> dll_scan_done = std::make_shared<DllScanDone>();
  DllScanBody dll_scan_body;
  // The Installer & Logs screen: the plug-in copy (and its line, digest included, computed when
  // the copy is located), the manual install row, the last outcomes.
  std::optional<std::filesystem::path> plugin_source_path;
  std::string plugin_source_text;
  std::string manual_install_game = "Euro Truck Simulator 2";
  std::string manual_install_path;
  std::string install_message;
  std::string incident_text;
  std::function<std::optional<std::filesystem::path>()> locate_plugin;

  // What the frame reads besides the fields: the clock, the focus, the spawner, the prefs file.
  platform::Clock* clock = nullptr;
  std::function<bool()> window_focused;
  ThreadSpawner spawn;
  std::optional<std::filesystem::path> ui_prefs_path;
  std::function<void(bool always_on_top)> set_always_on_top;

 private:
  ControlCenterApp() = default;
};

}  // namespace drovara::app
