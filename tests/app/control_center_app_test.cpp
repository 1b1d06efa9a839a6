/*
 * Checks how the control center starts, runs a frame and shuts down, with its dependencies
 * replaced by functions the fixture controls. Several of them add a line to one shared list, so a
 * test can read back the order of the start-up steps, and fixture members make the status read or
 * the spawning of a named thread fail. Commands go from the app through its worker thread to a
 * fake controller, and their failures come back to the event log. The last test checks the texts
 * and button state derived from a status and telemetry, without an app.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/control_center/control_center_app.hpp"
#include "app/control_center/frame_view.hpp"
#include "support/eventually.hpp"
#include "support/fake_autopilot.hpp"
#include "util/json.hpp"

namespace drovara::app {
namespace {

using util::Json;

class NoLink final : public TelemetrySource {
 public:
  util::Status connect() override { return util::fail("plug-in not active"); }
  bool is_connected() override { return false; }
  util::Result<shm::TelemetrySnapshot> read() override { return util::fail("not connected - call connect() first"); }
  void disconnect() override {}
};

// A construction whose every step leaves a line in `order`.
class AppStartTest : public ::testing::Test {
 protected:
  // The functions capture the fixture and can run on the app's threads too, so the app has to be
  // gone before the fixture is; keeping it local to the test body sees to that.
  AppStartTest() {
    deps_.autopilot = fake_;
    deps_.make_link = [](const std::optional<std::string>&) -> util::Result<std::unique_ptr<TelemetrySource>> {
      return std::unique_ptr<TelemetrySource>(std::make_unique<NoLink>());
    };
    deps_.load_prefs = [this] {
      log("prefs");
      return config::ui_preferences::default_preferences();
    };
    deps_.apply_theme = [this] { log("theme"); };
    deps_.reads.status = [this]() -> util::Result<std::shared_ptr<const Json>> {
      log("status");
      if (status_fails_) return util::fail("connection refused");
      return std::make_shared<const Json>(fake_->status());
    };
    deps_.reads.engaged = [this]() -> util::Result<bool> { return fake_->engaged(); };
    deps_.spawn = [this](std::string_view name, std::function<void()> body) -> util::Result<std::thread> {
      log(std::string(name));
      if (name == refused_thread_) return util::fail("Resource temporarily unavailable");
      // A poller that never cycles keeps the start-up status on screen.
      if (name == kPollerThreadName && idle_poller_) return std::thread([] {});
      return std::thread(std::move(body));
    };
    deps_.start_hotkeys = [](overlay::HotkeyThreadHandle& handle, std::shared_ptr<HotkeyEventChannel>,
                             const ThreadSpawner& spawn) {
      auto thread = spawn(kHotkeyThreadName, [] {});
      if (thread) handle.join = std::move(*thread);
    };
    deps_.dll_scan = [this](std::shared_ptr<installer::InstallList>, std::shared_ptr<std::atomic<bool>> running) {
      log("scan");
      running->store(false);
    };
    deps_.start_hud = [this](overlay::HudThreadHandle& handle, std::shared_ptr<overlay::HudEventChannel>,
                             const config::UIPreferences&, const overlay::StatusView& first,
                             const ThreadSpawner& spawn) {
      // Keeps the badge the overlay is first given, which shows what a start-up without a readable
      // status looks like.
      first_badge_ = first.badge;
      auto thread = spawn(kHudThreadName, [] {});
      if (thread) handle.join = std::move(*thread);
    };
  }

  // The lock is needed because reads and the scan can log from spawned threads while the test is
  // reading the list.
  void log(std::string line) {
    std::lock_guard lock(mu_);
    order_.push_back(std::move(line));
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

  std::shared_ptr<testing::FakeAutopilot> fake_ = std::make_shared<testing::FakeAutopilot>();
  ControlCenterDeps deps_;
  std::mutex mu_;
  std::vector<std::string> order_;
  bool status_fails_ = false;
  bool idle_poller_ = false;
  std::string refused_thread_;
  std::string first_badge_;
};

TEST_F(AppStartTest, ThemeFirstThenStatusThenTheThreadsInTheirFixedOrder) {
  // A live poller would read the status itself and could put extra status lines among the expected
  // steps.
  idle_poller_ = true;
  auto app = ControlCenterApp::create(deps_);
  ASSERT_TRUE(app) << app.error().message;
  const std::vector<std::string> expected{"theme", "prefs", "status", "drovara-gui-poller", "drovara-gui-commands",
                                          "drovara-hotkeys", "drovara-hud-overlay", "drovara-dll-scan"};
  const std::vector<std::string> seen = order();
  ASSERT_GE(seen.size(), expected.size());
  // Only the first eight lines are compared, because the scan can log a line of its own after
  // them.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 8), expected);
  (*app)->on_exit();
  EXPECT_FALSE((*app)->poller_thread || (*app)->command_thread || (*app)->hud || (*app)->hotkeys);
}

TEST_F(AppStartTest, AFailingStatusAtStartShowsAnEmptyObjectAndKeepsTheSettingsRecord) {
  status_fails_ = true;
  idle_poller_ = true;
  config::Settings settings = config::default_settings();
  settings.display_units = "imperial";
  settings.manual_speed_kmh = 100;
  // Set directly on the controller, so the app can still find these values when its status read
  // fails: 100 km/h is 62.1 mph, shown as 62.
  ASSERT_TRUE(fake_->update_settings(config::settings_to_json(settings), false));
  auto app = ControlCenterApp::create(deps_);
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ(first_badge_, "UNKNOWN");
  EXPECT_EQ((*app)->settings.manual_speed_text, "62");
  const PollerSnapshot frame = (*app)->begin_frame();
  EXPECT_EQ(*frame.status, Json::object());
  // An empty status counts as revision 0, and this first frame leaves the epoch at 1 without
  // touching the speed text.
  EXPECT_EQ((*app)->settings.last_settings_revision, 0);
  EXPECT_EQ((*app)->command_epoch->load(), 1u);
  EXPECT_EQ((*app)->settings.manual_speed_text, "62");
}

TEST_F(AppStartTest, AThreadThatCannotBeStartedEndsStartUpWithItsFatalText) {
  struct Case {
    const char* thread;
    const char* text;
  };
  const Case cases[] = {
      {"drovara-gui-poller", "failed spawning poller thread: Resource temporarily unavailable"},
      {"drovara-gui-commands", "failed spawning command worker thread: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    refused_thread_ = c.thread;
    // By the time the command worker is refused the poller has already been spawned, so that round
    // also ends a start-up that is half done.
    auto app = ControlCenterApp::create(deps_);
    ASSERT_FALSE(app) << c.thread;
    EXPECT_EQ(app.error().message, c.text);
  }
}

TEST_F(AppStartTest, WithoutHotkeyAndHudThreadsTheHandlesHaveNoJoinAndIdZero) {
  deps_.start_hotkeys = nullptr;
  deps_.start_hud = nullptr;
  auto app = ControlCenterApp::create(deps_);
  ASSERT_TRUE(app);
  // A missing starter still leaves a handle in place; what marks it as having no thread is the
  // empty join and the id 0.
  ASSERT_TRUE((*app)->hud && (*app)->hotkeys);
  EXPECT_FALSE((*app)->hud->join.has_value());
  EXPECT_EQ((*app)->hud->thread_id->load(), 0u);
  EXPECT_FALSE((*app)->hotkeys->join.has_value());
  EXPECT_EQ((*app)->hotkeys->thread_id->load(), 0u);
}

TEST_F(AppStartTest, CommandsTravelThroughTheWorkerAndFailuresBecomeErrorLines) {
  idle_poller_ = true;
  auto app = ControlCenterApp::create(deps_);
  ASSERT_TRUE(app);
  ControlCenterApp& a = **app;
  const Json status = fake_->status();
  a.begin_frame();  // takes the start-up revision, so commands carry the current epoch
  fake_->refuse("set_camera", "camera preset must be 1 or 5");
  a.send_gui_command(status, gui::SetCamera{3});
  a.send_gui_command(status, gui::ToggleEngage{});
  // Commands run in the order sent, so once the toggle has engaged the fake, the camera command
  // before it has already been refused.
  ASSERT_TRUE(testing::eventually([&] { return fake_->engaged(); }));
  ASSERT_TRUE(testing::eventually([&] {
    // Error lines are moved into the event log as a frame begins, so each attempt has to run one.
    a.begin_frame();
    return !a.event_log.lines().empty();
  }));
  EXPECT_EQ(a.event_log.lines().front(), "error: camera preset must be 1 or 5");
  a.held_inputs = {"horn", "attach"};
  a.on_exit();
  // The second exit must add no calls: one more disconnect, for example, would change the last
  // three compared below, where the held inputs are let go before the link.
  a.on_exit();
  const std::vector<std::string> calls = fake_->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"hold attach false", "hold horn false", "disconnect"}));
}

TEST(FrameView, EngagementTextsColoursAndTheButtonFollowTheStatus) {
  struct Case {
    const char* status;
    const char* state;
    const char* label;
    bool enabled;
  };
  // An engaged value that is missing or not a boolean counts as unknown, and the button then
  // offers Disengage and stays enabled, so letting go is possible without telemetry; only Engage
  // is disabled.
  const Case cases[] = {
      {R"({"engaged":true})", "ENGAGED", "Disengage", true},
      {R"({"engaged":false})", "NOT ENGAGED", "Engage", false},  // no telemetry: no controls
      {R"({"engaged":"yes"})", "UNKNOWN", "Disengage", true},
      {R"({"controller_available":false,"assistance":{"state":"error","ready":false,"message":"gone"}})", "UNKNOWN",
       "Disengage", true},
  };
  for (const Case& c : cases) {
    const FrameView view = frame_view(std::nullopt, *util::parse_json(c.status));
    EXPECT_EQ(view.state_text, c.state) << c.status;
    EXPECT_EQ(view.engage_label, c.label) << c.status;
    EXPECT_EQ(view.engage_enabled, c.enabled) << c.status;
    EXPECT_TRUE(std::holds_alternative<gui::ToggleEngage>(view.engage_command));
    EXPECT_EQ(view.speed_text, "--");
  }
  EXPECT_EQ(frame_view(std::nullopt, *util::parse_json(R"({"engaged":true})")).state_colour,
            control_center_theme().teal);
  shm::TelemetrySnapshot frame{};
  // 100 km/h in metres per second, about 27.8, which comes out as 62.1 mph and is shown as 62.
  frame.speed_ms = 100.0f / 3.6f;
  EXPECT_EQ(frame_view(frame, *util::parse_json(R"({"settings":{"display_units":"imperial"}})")).speed_text, "62 mph");
  EXPECT_EQ(frame_view(std::nullopt, *util::parse_json(R"({"assistance":{"message":"Waiting for the game"}})")).message,
            "Waiting for the game");
}

}  // namespace
}  // namespace drovara::app
