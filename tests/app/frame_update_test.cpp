// The control center's frame logic on an app whose worker never runs: what each hotkey code and
// HUD event queues, release-all, the sidebar's texts, the HUD push on a virtual clock, focus loss
// and shutdown; and the background scan's single flight.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "app/control_center/dll_scan.hpp"
#include "app/control_center/frame_update.hpp"
#include "app/control_center/nav_sidebar.hpp"
#include "support/eventually.hpp"
#include "support/fake_autopilot.hpp"
#include "support/latch.hpp"
#include "support/temp_env.hpp"
#include "support/virtual_clock.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using util::Json;
using namespace std::chrono_literals;

// A telemetry source that never connects and fails each read, so the app under test gets no
// snapshot through its link.
class NoFrameLink final : public TelemetrySource {
 public:
  util::Status connect() override { return util::fail("plug-in not active"); }
  bool is_connected() override { return false; }
  util::Result<shm::TelemetrySnapshot> read() override { return util::fail("not connected - call connect() first"); }
  void disconnect() override {}
};

// What a queued command is, as one line ("Hold a false", "Tap lblinker 0.08", ...).
std::string command_line(const GuiCommand& command) {
  // Each type has its own compile-time branch, so only a matching command's fields are touched. A
  // command without a branch becomes "other" instead of vanishing, so an unexpected one still
  // breaks a comparison of the queue.
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, gui::ToggleEngage>) return "ToggleEngage";
        if constexpr (std::is_same_v<C, gui::ReleaseAll>) return "ReleaseAll";
        if constexpr (std::is_same_v<C, gui::ToggleFeature>) return "ToggleFeature " + c.name;
        if constexpr (std::is_same_v<C, gui::Tap>) return fmt::format("Tap {} {}", c.name, c.duration_s);
        if constexpr (std::is_same_v<C, gui::Hold>) return fmt::format("Hold {} {}", c.name, c.pressed);
        if constexpr (std::is_same_v<C, gui::SetCamera>) return fmt::format("SetCamera {}", c.preset);
        if constexpr (std::is_same_v<C, gui::ToggleCamera>) return "ToggleCamera";
        return "other";
      },
      command);
}

// An app whose poller and worker never run: what a frame queues stays in its command channel.
class FrameTest : public ::testing::Test {
 protected:
  // Fills the dependencies with fakes and temporary paths; tests change deps_ first and call
  // make() afterwards. The lambdas capture this and the clock is passed by address, so the app, a
  // local of the test body, must be gone before the fixture is.
  FrameTest() {
    env_.set("TARVOSSA_CONFIG", (tmp_ / "config.json").string());
    deps_.autopilot = fake_;
    deps_.clock = &clock_;
    deps_.make_link = [](const std::optional<std::string>&) -> util::Result<std::unique_ptr<TelemetrySource>> {
      return std::unique_ptr<TelemetrySource>(std::make_unique<NoFrameLink>());
    };
    deps_.load_prefs = [] { return config::ui_preferences::default_preferences(); };
    deps_.ui_prefs_path = tmp_ / "ui-preferences.json";
    deps_.reads.status = [this]() -> util::Result<std::shared_ptr<const Json>> {
      return std::make_shared<const Json>(fake_->status());
    };
    deps_.reads.engaged = [this]() -> util::Result<bool> { return fake_->engaged(); };
    deps_.spawn = [](std::string_view name, std::function<void()> body) -> util::Result<std::thread> {
      // The poller and command threads get an empty body: the app still owns real threads, but
      // nothing polls or drains the command channel. Other threads, such as the scan's, run their
      // real body.
      if (name == kPollerThreadName || name == kCommandThreadName) return std::thread([] {});
      return std::thread(std::move(body));
    };
    deps_.window_focused = [this] { return focused_; };
    // Stands for a scan that finds nothing and ends at once. Clearing the flag is the scan's own
    // duty; while it is set, spawn_dll_scan refuses to start another.
    deps_.dll_scan = [](std::shared_ptr<installer::InstallList>, std::shared_ptr<std::atomic<bool>> running) {
      running->store(false);
    };
  }

  std::unique_ptr<ControlCenterApp> make() {
    auto app = ControlCenterApp::create(deps_);
    EXPECT_TRUE(app) << app.error().message;
    return app ? std::move(*app) : nullptr;
  }

  // Empties the command channel in sending order, so each call reports only what was queued since
  // the last one.
  static std::vector<std::string> queued(ControlCenterApp& app) {
    std::vector<std::string> lines;
    while (auto envelope = app.commands->try_recv()) lines.push_back(command_line(envelope->command));
    return lines;
  }

  // Empties the HUD's channel and counts only the status views; commands of other kinds are thrown
  // away, so they cannot be checked afterwards.
  static int status_views(ControlCenterApp& app) {
    int views = 0;
    while (auto command = app.hud->commands->try_recv()) views += std::holds_alternative<overlay::command::Status>(*command);
    return views;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  testing::VirtualClock clock_;
  std::shared_ptr<testing::FakeAutopilot> fake_ = std::make_shared<testing::FakeAutopilot>();
  ControlCenterDeps deps_;
  bool focused_ = true;
};

TEST_F(FrameTest, EachHotkeyCodeQueuesItsCommand) {
  auto app = make();
  const Json status = Json::object();
  const std::vector<std::pair<std::uint8_t, std::vector<std::string>>> cases{
      {0, {"ToggleEngage"}},
      {1, {"ReleaseAll"}},
      {2, {"ToggleFeature speed_limiter"}},
      {3, {"ToggleFeature curve_speed"}},
      {4, {}},
  };
  for (const auto& [code, expected] : cases) {
    // Code 4 has no command and must be ignored without queuing anything.
    handle_hotkey_code(*app, status, code);
    EXPECT_EQ(queued(*app), expected) << int(code);
  }
  // Two codes waiting at one frame are both handled, in the order received.
  app->hotkey_events->try_send(3);
  app->hotkey_events->try_send(0);
  run_frame_logic(*app);
  EXPECT_EQ(queued(*app), (std::vector<std::string>{"ToggleFeature curve_speed", "ToggleEngage"}));
}

TEST_F(FrameTest, EachChipKindQueuesItsCommand) {
  using K = config::OverlayActionKind;
  struct Case {
    config::OverlayActionDef def;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"autopilot", "", "", K::AutopilotToggle, std::nullopt, std::nullopt, std::nullopt}, {"ToggleEngage"}},
      {{"limiter", "", "", K::FeatureToggle, "speed_limiter", std::nullopt, std::nullopt},
       {"ToggleFeature speed_limiter"}},
      {{"f", "", "", K::FeatureToggle, std::nullopt, std::nullopt, std::nullopt}, {}},
      {{"left_blinker", "", "", K::ButtonTap, "lblinker", std::nullopt, std::nullopt}, {"Tap lblinker 0.08"}},
      {{"horn", "", "", K::ButtonHold, "horn", std::nullopt, std::nullopt}, {"Hold horn false"}},
      {{"camera_5", "", "", K::CameraPreset, std::nullopt, std::nullopt, std::uint8_t{5}}, {"SetCamera 5"}},
      {{"camera", "", "", K::CameraPreset, std::nullopt, std::nullopt, std::nullopt}, {"ToggleCamera"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    // The cases without a name or number show the fallbacks: a feature chip without a feature
    // queues nothing, and a camera chip without a preset toggles the camera. Clicking a hold chip
    // only sends its release.
    for (const GuiCommand& command : chip_click_commands(c.def)) lines.push_back(command_line(command));
    EXPECT_EQ(lines, c.expected) << c.def.id;
  }
  const auto tap = chip_click_commands(*config::store::overlay_action_def("left_blinker"));
  ASSERT_EQ(tap.size(), 1u);
  EXPECT_EQ(std::get<gui::Tap>(tap.front()).duration_s, 0.08);
}

TEST_F(FrameTest, HudEventsChangeTheirFieldsAndQueueTheirCommands) {
  auto app = make();
  const Json status = Json::object();
  // Pressing adds the name to held_inputs and letting go removes it, and each also queues a Hold,
  // so the set mirrors what has been asked of the worker.
  handle_hud_event(*app, status, overlay::hud_event::ChipHold{"horn", true});
  EXPECT_EQ(app->held_inputs, (std::set<std::string>{"horn"}));
  handle_hud_event(*app, status, overlay::hud_event::ChipHold{"horn", false});
  EXPECT_TRUE(app->held_inputs.empty());
  EXPECT_EQ(queued(*app), (std::vector<std::string>{"Hold horn true", "Hold horn false"}));

  handle_hud_event(*app, status, overlay::hud_event::ChipClicked{"no_such_chip"});
  handle_hud_event(*app, status, overlay::hud_event::ChipHold{"no_such_chip", true});
  handle_hud_event(*app, status, overlay::hud_event::ChipClicked{"camera_1"});
  handle_hud_event(*app, status, overlay::hud_event::ChipClicked{"release_all"});
  EXPECT_EQ(queued(*app), (std::vector<std::string>{"SetCamera 1", "ReleaseAll"}));

  handle_hud_event(*app, status, overlay::hud_event::RouteChanged{true});
  handle_hud_event(*app, status, overlay::hud_event::PerspectiveChanged{false});
  EXPECT_TRUE(app->show_route_corridor);
  EXPECT_FALSE(app->projection_3d);
  app->hud_visible = true;
  handle_hud_event(*app, status, overlay::hud_event::Hidden{});
  EXPECT_FALSE(app->hud_visible);

  // A drag and the lock are saved and handed to the HUD.
  while (app->hud->commands->try_recv()) {
  }
  handle_hud_event(*app, status, overlay::hud_event::Moved{300, -20});
  handle_hud_event(*app, status, overlay::hud_event::LockChanged{true});
  // Read back from disk, so it shows that the changes reached the file. A negative position is
  // kept as it is.
  const config::UIPreferences saved = config::ui_preferences::load_preferences(tmp_ / "ui-preferences.json");
  EXPECT_EQ(saved.overlay_x, 300);
  EXPECT_EQ(saved.overlay_y, -20);
  EXPECT_TRUE(saved.overlay_locked);
  int prefs_sent = 0;
  while (auto command = app->hud->commands->try_recv()) prefs_sent += std::holds_alternative<overlay::command::Prefs>(*command);
  // One Prefs command per event; the drain before the two events keeps earlier ones out of the
  // count.
  EXPECT_EQ(prefs_sent, 2);
}

TEST_F(FrameTest, InvalidOverlayPrefsAreLoggedAndNeitherSavedNorSent) {
  auto app = make();
  while (app->hud->commands->try_recv()) {
  }
  // Zero columns fails validation, which must come before saving and sending, or the bad value
  // would land in the file.
  app->ui_prefs.overlay_columns = 0;
  apply_overlay_prefs(*app);
  ASSERT_EQ(app->event_log.lines().size(), 1u);
  EXPECT_EQ(app->event_log.lines().back().rfind("Overlay prefs invalid: ", 0), 0u) << app->event_log.lines().back();
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "ui-preferences.json"));
  EXPECT_FALSE(app->hud->commands->try_recv().has_value());
}

TEST_F(FrameTest, ReleaseAllLetsGoInNameOrderThenReleasesAndLogs) {
  auto app = make();
  const Json status = Json::object();
  // A std::set sorts its names, so "a" is let go before "b" whatever the insertion order.
  app->held_inputs = {"b", "a"};
  release_all_controls(*app, status);
  EXPECT_EQ(queued(*app), (std::vector<std::string>{"Hold a false", "Hold b false", "ReleaseAll"}));
  EXPECT_TRUE(app->held_inputs.empty());
  // With nothing held, the command and the log line still go out, so a second press is not
  // ignored.
  release_all_controls(*app, status);
  EXPECT_EQ(queued(*app), (std::vector<std::string>{"ReleaseAll"}));
  EXPECT_EQ(app->event_log.lines(), (std::deque<std::string>{"Release All dispatched", "Release All dispatched"}));
}

TEST(NavSidebar, CardLinesFollowTheUnitRules) {
  struct Case {
    float fuel_l;
    float nav_m;
    const char* units;
    std::vector<std::string> expected;
  };
  // 378.5411784 litres divided by 3.785411784 is 100.0 US gallons, and 1609.344 m is 1.0 mile.
  // Distances of 5 and 10 m give no Nav line. "Imperial" with a capital matches neither unit
  // system and drops both cards, as do NaN and infinity.
  const Case cases[] = {
      {378.5411784f, 5, "imperial", {"Fuel: 100.0 US gal"}},
      {412.26f, 10, "metric", {"Fuel: 412.3 l"}},
      {0, 12345, "metric", {"Fuel: 0.0 l", "Nav: 12.3 km"}},
      {0, 1609.344f, "imperial", {"Fuel: 0.0 US gal", "Nav: 1.0 mi"}},
      {0, 12345, "Imperial", {}},
      {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), "metric", {}},
  };
  for (const Case& c : cases) {
    shm::TelemetrySnapshot t{};
    t.fuel_l = c.fuel_l;
    t.nav_distance_m = c.nav_m;
    std::vector<std::string> got;
    for (const CardLine& line : telemetry_panel_lines(t, c.units, Json::object())) {
      if (line.id == "card_fuel" || line.id == "card_nav") got.push_back(line.text);
    }
    EXPECT_EQ(got, c.expected) << c.fuel_l << " " << c.nav_m << " " << c.units;
  }
}

TEST(NavSidebar, TruckGameAndCameraLines) {
  shm::TelemetrySnapshot t{};
  t.game_id = "ats";
  t.paused = 1;
  // A brand of blanks counts as no name, so the general text appears; below, the blank after "FH16
  // " is trimmed.
  t.truck_brand = " ";
  auto lines = telemetry_panel_lines(t, "metric", Json::object());
  EXPECT_EQ(lines.front().text, "Truck attached");
  EXPECT_EQ(lines.at(1).text, "Game: ats (paused)");
  t.truck_brand = "Volvo";
  t.truck_name = "FH16 ";
  EXPECT_EQ(telemetry_panel_lines(t, "metric", Json::object()).front().text, "Volvo FH16");

  const std::pair<const char*, const char*> cameras[] = {
      {R"({})", "Active camera: 1"},          {R"({"camera":5})", "Active camera: 5"},
      {R"({"camera":-2})", "Active camera: 1"}, {R"({"camera":2.5})", "Active camera: 1"},
      {R"({"camera":"4"})", "Active camera: 1"},
  };
  // A negative number, a fraction or a string falls back to camera 1. Without a snapshot only two
  // lines remain, the link state and the camera.
  for (const auto& [status, text] : cameras) {
    const auto without = telemetry_panel_lines(std::nullopt, "metric", *util::parse_json(status));
    ASSERT_EQ(without.size(), 2u);
    EXPECT_EQ(without.front().text, "No shared memory");
    EXPECT_EQ(without.front().colour, control_center_theme().amber);
    EXPECT_EQ(without.back().text, text) << status;
  }
}

TEST(NavSidebar, TheSelectedButtonCarriesTheMarker) {
  const auto buttons = nav_buttons(ControlCenterScreen::Overlay);
  const std::vector<std::string> expected{"   Drive", "   Features", "   Settings", ">  Overlay", "   Installer & Logs"};
  ASSERT_EQ(buttons.size(), expected.size());
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(buttons[i].text, expected[i]);
    EXPECT_EQ(buttons[i].selected, i == 3);
  }
  EXPECT_EQ(std::string(kSidebarVersionLabel), "Native C++ v2.0.0.0");
}

// Frames 50 ms apart push every second time, so views are 100 ms apart. The 500 ms spent hidden
// send nothing but leave the first visible frame already due, which is why the pattern starts with
// 1.
TEST_F(FrameTest, FramesFiftyMillisecondsApartPushAViewEverySecondFrameAndNoneWhileHidden) {
  auto app = make();
  while (app->hud->commands->try_recv()) {
  }
  for (int i = 0; i < 10; ++i) {
    clock_.advance(50ms);
    run_frame_logic(*app);
  }
  EXPECT_EQ(status_views(*app), 0);
  app->hud_visible = true;
  std::vector<int> pushed;
  for (int i = 0; i < 10; ++i) {
    clock_.advance(50ms);
    run_frame_logic(*app);
    pushed.push_back(status_views(*app));
  }
  EXPECT_EQ(pushed, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
}

TEST_F(FrameTest, FocusLossReleasesTheHeldNamesInOrderBeforeTheFramesEvents) {
  auto app = make();
  app->held_inputs = {"horn", "attach"};
  run_frame_logic(*app);
  EXPECT_EQ(queued(*app), std::vector<std::string>{});
  focused_ = false;
  // The hotkey code is waiting before the frame runs, yet its command comes last: releases for
  // lost focus are queued first, so they cannot undo something the same frame's events start.
  app->hotkey_events->try_send(0);
  run_frame_logic(*app);
  EXPECT_TRUE(app->held_inputs.empty());
  EXPECT_EQ(queued(*app), (std::vector<std::string>{"Hold attach false", "Hold horn false", "ToggleEngage"}));
}

// A hold made from a HUD chip lasts while the chip is held, with the game (not this window) in
// front; the chip's own release ends it. The window's own holds still end with its focus.
TEST_F(FrameTest, FocusLossLeavesTheHudsHoldsToTheHud) {
  auto app = make();
  const Json status = Json::object();
  // Put in the set directly, this name counts as the window's own hold, while "horn" arrives
  // through a HUD event and is remembered as the HUD's. Only the first kind is released on focus
  // loss.
  app->held_inputs = {"attach"};
  handle_hud_event(*app, status, overlay::hud_event::ChipHold{"horn", true});
  focused_ = false;
  run_frame_logic(*app);
  run_frame_logic(*app);
  EXPECT_EQ(app->held_inputs, (std::set<std::string>{"horn"}));
  EXPECT_EQ(queued(*app), (std::vector<std::string>{"Hold horn true", "Hold attach false"}));
  handle_hud_event(*app, status, overlay::hud_event::ChipHold{"horn", false});
  EXPECT_TRUE(app->held_inputs.empty());
  EXPECT_EQ(queued(*app).back(), "Hold horn false");
}

TEST_F(FrameTest, WorkerErrorsBecomeErrorLines) {
  auto app = make();
  app->command_errors->send(kSessionChangedText);
  run_frame_logic(*app);
  EXPECT_EQ(app->event_log.lines().back(), std::string("error: ") + kSessionChangedText);
}

TEST_F(FrameTest, ShutdownRunsOnceAndWithoutHotkeyOrHudThreads) {
  deps_.start_hotkeys = nullptr;
  deps_.start_hud = nullptr;
  auto app = make();
  app->held_inputs = {"b", "a"};
  app->on_exit();
  // The releases recorded here are not the command worker's doing, since its thread has an empty
  // body in this fixture.
  const auto calls = fake_->calls();
  app->on_exit();
  EXPECT_EQ(fake_->calls(), calls);
  ASSERT_GE(calls.size(), 3u);
  // Only the tail is compared, as the app may have called the autopilot before. The order matters:
  // inputs are let go while the autopilot is still connected.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"hold a false", "hold b false", "disconnect"}));
  EXPECT_FALSE(app->poller_thread || app->command_thread || app->hud || app->hotkeys);
}

TEST_F(FrameTest, RequestsWhileAScanRunsStartNoSecondAndTheListIsReplacedWhole) {
  testing::Latch release(1);
  std::atomic<int> scans{0};
  // The first result has two installs and the second has one, so merging or appending instead of
  // replacing would show.
  std::vector<std::vector<installer::GameInstall>> results{
      {{"American Truck Simulator", "/a", "/a/p", installer::PluginFileStatus::Ok},
       {"Euro Truck Simulator 2", "/e", "/e/p", installer::PluginFileStatus::Missing}},
      {{"Euro Truck Simulator 2", "/e", "/e/p", installer::PluginFileStatus::Ok}}};
  deps_.dll_scan = [&](std::shared_ptr<installer::InstallList> list, std::shared_ptr<std::atomic<bool>> running) {
    const int n = scans.fetch_add(1);
    if (n == 0) release.wait();
    {
      std::lock_guard lock(list->mutex);
      list->installs = results.at(static_cast<std::size_t>(n));
    }
    // Cleared after the list is written, so a waiter that sees the flag down finds the new list.
    running->store(false);
  };
  deps_.clock = nullptr;  // the scan's wait runs on real time; it returns as soon as the scan ends
  auto app = make();
  // Creating the app already started a scan, so both requests that follow are refused rather than
  // kept for later: the count is still 1 when it ends.
  EXPECT_TRUE(app->dll_scan_running->load());
  EXPECT_FALSE(spawn_dll_scan(*app));
  EXPECT_FALSE(spawn_dll_scan(*app));
  release.count_down();
  ASSERT_TRUE(wait_for_dll_scan(*app, 10s));
  EXPECT_EQ(scans.load(), 1);
  EXPECT_EQ(app->installs->copy(), results[0]);
  ASSERT_TRUE(spawn_dll_scan(*app));
  ASSERT_TRUE(wait_for_dll_scan(*app, 10s));
  EXPECT_EQ(scans.load(), 2);
  EXPECT_EQ(app->installs->copy(), results[1]);
}

TEST_F(FrameTest, ExitWaitsAtMostTwoSecondsForAScanThatThenOutlivesTheWindowSafely) {
  testing::Latch release(1);
  std::atomic<bool> finished{false};
  deps_.dll_scan = [&](std::shared_ptr<installer::InstallList> list, std::shared_ptr<std::atomic<bool>> running) {
    release.wait();
    {
      std::lock_guard lock(list->mutex);
      list->installs.assign(3, installer::GameInstall{});
    }
    running->store(false);
    finished.store(true);
  };
  auto app = make();
  // on_exit blocks on the virtual clock, which moves only when this thread advances it, so it
  // needs a thread of its own.
  std::thread closer([&] { app->on_exit(); });
  // Time advanced before on_exit has begun to wait would not count towards its two seconds.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(1900ms);
  // 1900 ms is short of the limit, so exit is still waiting; the next 100 ms reach 2000 ms and let
  // it return though the scan is still blocked.
  EXPECT_EQ(clock_.waiters(), 1);
  clock_.advance(100ms);
  closer.join();
  EXPECT_TRUE(app->dll_scan_running->load());
  // A weak pointer watches the list without keeping it alive, so after the app is gone only the
  // scan's own share can hold it.
  const std::weak_ptr<installer::InstallList> installs = app->installs;
  app.reset();
  // The scan still holds the list it writes; it ends after the window without touching it.
  EXPECT_FALSE(installs.expired());
  release.count_down();
  // Waiting for both matters: the scan uses locals of this test by reference, so it must finish
  // before they go, and its share of the list is dropped only after its body returns.
  ASSERT_TRUE(testing::eventually([&] { return finished.load() && installs.expired(); }));
}

TEST_F(FrameTest, AScanThatCannotStartLeavesTheFlagClear) {
  auto app = make();
  // The scan started by make() must end first; otherwise the request would be refused because of
  // that scan and not because of the failed thread.
  ASSERT_TRUE(testing::eventually([&] { return !app->dll_scan_running->load(); }));
  app->spawn = [](std::string_view, std::function<void()>) -> util::Result<std::thread> {
    return util::fail("Resource temporarily unavailable");
  };
  EXPECT_FALSE(spawn_dll_scan(*app));
  // A flag left set would make later requests look like duplicates of a scan that does not exist.
  EXPECT_FALSE(app->dll_scan_running->load());
}

}  // namespace
}  // namespace drovara::app
