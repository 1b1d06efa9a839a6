/*
 * Builds the control center's application object, supplies it with data at each frame and takes it
 * apart again. Creation fills empty dependencies with the real ones, then starts the status
 * poller, the command worker, the hotkey and HUD threads and the plug-in scan, in that order.
 * Status reaches the frame through a shared snapshot, while GUI commands travel the other way
 * through a channel to the worker, whose errors and notices come back through two more channels.
 * On exit the threads are signalled and joined in a fixed order.
 */
#include "app/control_center/control_center_app.hpp"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/control_center/dll_scan.hpp"
#include "app/control_center/installer_screen.hpp"
#include "config/logging.hpp"
#include "overlay/status_view.hpp"
#include "platform/thread_name.hpp"

namespace drovara::app {

namespace {

constexpr const char* kAppLogTarget = "drovara_app::control_center";
constexpr auto kDllScanExitWait = std::chrono::seconds(2);

// Blocks until the thread ends, so its stop signal must be given first. An empty optional is
// skipped, and the reset makes a second call do nothing.
void join_quietly(std::optional<std::thread>& thread) {
  if (!thread) return;
  if (thread->joinable()) thread->join();
  thread.reset();
}

std::string startup_display_units(const config::Settings& settings) { return settings.display_units; }

}  // namespace

ThreadSpawner system_thread_spawner() {
  return [](std::string_view name, std::function<void()> body) -> util::Result<std::thread> {
    try {
      // The name is copied into a string because the new thread may run after the caller's view
      // has gone. The catch blocks inside matter too: an exception leaving a thread's function
      // would end the process.
      return std::thread([full = std::string(name), body = std::move(body)] {
        platform::set_current_thread_name(full);
        try {
          body();
        } catch (const std::exception& e) {
          config::log_error(kAppLogTarget, "thread {} ended by an exception: {}", full, e.what());
        } catch (...) {
          config::log_error(kAppLogTarget, "thread {} ended by an unknown exception", full);
        }
      });
    } catch (const std::system_error& e) {
      return util::fail(e.what());
    }
  };
}

util::Result<std::unique_ptr<ControlCenterApp>> ControlCenterApp::create(ControlCenterDeps deps) {
  // The two reads are taken as a pair: if either is empty, both are replaced by reads of the same
  // autopilot.
  if (!deps.reads.status || !deps.reads.engaged) deps.reads = ControllerReads::of(deps.autopilot);
  if (!deps.make_link) deps.make_link = shm_telemetry_sources();
  if (deps.clock == nullptr) deps.clock = &platform::system_clock();
  if (!deps.spawn) deps.spawn = system_thread_spawner();
  if (!deps.load_prefs) {
    deps.load_prefs = [path = deps.ui_prefs_path] { return config::ui_preferences::load_preferences(path); };
  }

  if (deps.apply_theme) deps.apply_theme();
  std::unique_ptr<ControlCenterApp> app(new ControlCenterApp());
  app->autopilot = deps.autopilot;
  app->clock = deps.clock;
  app->spawn = deps.spawn;
  app->window_focused = deps.window_focused;
  app->dll_scan_body = deps.dll_scan;
  app->ui_prefs_path = deps.ui_prefs_path;
  app->set_always_on_top = deps.set_always_on_top;
  app->ui_prefs = deps.load_prefs();

  // The window starts from the controller's word, never from config.json: an unreadable status
  // gives an empty object that the first poller cycle replaces.
  auto first_status = deps.reads.status();
  auto status = first_status ? std::move(*first_status) : std::make_shared<const util::Json>(util::Json::object());
  const config::Settings settings = deps.autopilot->settings();
  app->snapshot = std::make_shared<SharedSnapshot>(PollerSnapshot{std::nullopt, status});

  // The state is held by shared pointer and captured by the thread's body, so it lives as long as
  // the loop runs, whatever happens to this function's locals.
  auto poller_state = std::make_shared<PollerState>();
  poller_state->game = deps.game;
  poller_state->stop = app->stop_flag;
  poller_state->read_status = deps.reads.status;
  poller_state->snapshot = app->snapshot;
  poller_state->request_redraw = deps.request_redraw;
  poller_state->make_link = deps.make_link;
  poller_state->clock = deps.clock;
  auto poller = deps.spawn(kPollerThreadName, [poller_state] { status_poller_loop(*poller_state); });
  if (!poller) return util::fail(fmt::format("failed spawning poller thread: {}", poller.error().message));
  app->poller_thread = std::move(*poller);

  auto worker_state = std::make_shared<CommandWorkerState>(
      CommandWorkerState{app->command_errors, app->commands, app->command_epoch, deps.autopilot, deps.reads,
                         app->command_notices});
  auto worker = deps.spawn(kCommandThreadName, [worker_state] { command_worker_loop(*worker_state); });
  if (!worker) {
    // The poller is already running: stop and join it before the record goes.
    app->stop_flag->store(true);
    join_quietly(app->poller_thread);
    // With this set, the destructor's on_exit returns at once, since no thread is left to stop.
    app->exited = true;
    return util::fail(fmt::format("failed spawning command worker thread: {}", worker.error().message));
  }
  app->command_thread = std::move(*worker);

  // The handle exists even when no starter is given, so begin_frame has bindings to pass on with
  // each settings refresh.
  app->hotkeys.emplace();
  app->hotkeys->bindings->texts =
      overlay::HotkeyTexts{settings.hotkey_engage, settings.hotkey_release_all, settings.hotkey_limiter,
                           settings.hotkey_curve};
  if (deps.start_hotkeys) deps.start_hotkeys(*app->hotkeys, app->hotkey_events, deps.spawn);

  const overlay::StatusView first_view = overlay::build_status_view(
      std::nullopt, *status, app->ui_prefs, startup_display_units(settings), false, true, {});
  app->hud.emplace();
  if (deps.start_hud) deps.start_hud(*app->hud, app->hud_events, app->ui_prefs, first_view, deps.spawn);

  app->settings = settings_buffer_from(settings);
  app->last_hud_push = deps.clock->steady_now();
  app->locate_plugin = deps.locate_plugin;
  if (!app->locate_plugin) app->locate_plugin = [] { return installer::locate_plugin_source(); };
  set_plugin_source(*app, app->locate_plugin());
  spawn_dll_scan(*app);
  return app;
}

ControlCenterApp::~ControlCenterApp() { on_exit(); }

void ControlCenterApp::send_gui_command(const util::Json& status, GuiCommand command,
                                        std::optional<std::string> notice) {
  commands->send(GuiCommandEnvelope{CommandContext::from_status(status), std::move(command), command_epoch->load(),
                                    std::move(notice)});
}

void ControlCenterApp::send_gui_commands(const util::Json& status, std::vector<GuiCommand> batch,
                                         std::string notice) {
  // All envelopes of the batch share one notice record that starts with the batch size: three
  // commands give a count of 3 and three envelopes pointing to it. An empty batch queues nothing,
  // so its notice is dropped.
  auto joint = std::make_shared<JointNotice>(JointNotice{std::move(notice), batch.size()});
  const CommandContext context = CommandContext::from_status(status);
  // Read once, so every command of the batch carries the same epoch even if it changes during the
  // loop.
  const std::uint64_t epoch = command_epoch->load();
  for (GuiCommand& command : batch) {
    commands->send(GuiCommandEnvelope{context, std::move(command), epoch, std::nullopt, joint});
  }
}

PollerSnapshot ControlCenterApp::begin_frame() {
  PollerSnapshot frame = snapshot->copy();
  sync_settings_from_status(settings, *command_epoch, hotkeys ? &*hotkeys : nullptr, *frame.status);
  while (auto error = command_errors->try_recv()) push_event_log(fmt::format("error: {}", *error));
  while (auto notice = command_notices->try_recv()) push_event_log(std::move(*notice));
  return frame;
}

void ControlCenterApp::on_exit() {
  if (exited) return;
  exited = true;
  stop_flag->store(true);
  // The set is emptied before the loop, and each held input is released while the autopilot is
  // still connected; the disconnect must come after.
  const std::set<std::string> held = std::exchange(held_inputs, {});
  for (const std::string& name : held) (void)autopilot->hold(name, false);
  autopilot->disconnect();
  if (hud) {
    overlay::shutdown_overlay_thread(*hud);
    join_quietly(hud->join);
    hud.reset();
  }
  if (hotkeys) {
    overlay::stop_hotkey_thread(*hotkeys);
    join_quietly(hotkeys->join);
    hotkeys.reset();
  }
  join_quietly(poller_thread);
  // The worker still runs what was queued before the close, then leaves its loop.
  commands->close();
  // The worker holds its own pointer to the old channel and can drain it. The app gets a new one,
  // closed at once, so a late send still finds a channel object although no thread reads from it.
  commands = std::make_shared<CommandChannel>();
  commands->close();
  join_quietly(command_thread);
  // The scan is never joined: it keeps what it writes alive itself. A bounded wait lets one that
  // is nearly done finish before the process goes.
  if (clock != nullptr) (void)wait_for_dll_scan(*this, kDllScanExitWait);
}

}  // namespace drovara::app
