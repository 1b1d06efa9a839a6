// The control center's per-frame intake, in microseconds per call: the copy of the poller's
// snapshot and the settings refresh from the copied status, for a status with a 1000-point route
// preview and 60 log lines. The window runs both in every frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/control_center/settings_snapshot.hpp"
#include "app/control_center/status_poller.hpp"
#include "config/settings.hpp"

namespace {

using namespace drovara;

// Feeds the control center from one large hand-made status and measures it at three depths: single
// intake calls, a whole frame, and a tap's way to the controller. bench_app builds the real
// application around a fake autopilot, a link that never connects and a thread starter that can
// hold back workers. The frame benchmark keeps the command worker off and empties the queues
// itself; the tap benchmark lets the worker run and waits for its calls. Both end with on_exit.
util::Json bench_status() {
  util::Json status = util::Json::parse(R"({"engaged": true, "camera": 1,
    "assistance": {"state": "active", "ready": true, "message": "Holding the road limit"},
    "session": {"game_id": "eut2", "session_id": 7},
    "vehicle": {"vehicle_id": "scania.r", "profile": "truck", "revision": 3}})");
  status["settings"] = config::settings_to_json(config::default_settings());
  util::Json points = util::Json::array();
  // Each point becomes a two-number array; the preview runs from 0 to 2497.5 in its first
  // coordinate.
  for (int i = 0; i < 1000; ++i) points.push_back({i * 2.5, i * 0.1});
  status["gps_preview_geometry"] = {{"points", points}, {"exits", {{10, 20}}}};
  util::Json log = util::Json::array();
  for (int i = 0; i < 60; ++i) log.push_back("12:00:" + std::to_string(i % 60) + " Holding the road limit");
  status["log"] = log;
  return status;
}

void BM_FrameSnapshotCopy(benchmark::State& state) {
  shm::TelemetrySnapshot telemetry{};
  telemetry.game_id = "eut2";
  telemetry.speed_ms = 22.2F;
  // The status goes in as a shared pointer to a const document, so holders can share it without
  // duplicating the 1000 points.
  app::SharedSnapshot snapshot(app::PollerSnapshot{telemetry, std::make_shared<const util::Json>(bench_status())});
  for (auto _ : state) benchmark::DoNotOptimize(snapshot.copy());
}
BENCHMARK(BM_FrameSnapshotCopy)->Unit(benchmark::kMicrosecond);

void BM_SyncSettingsFromStatus(benchmark::State& state) {
  const util::Json status = bench_status();
  // The buffer starts from the same defaults that the status carries, so the refresh is timed with
  // settings that already agree.
  app::SettingsBuffer buffer = app::settings_buffer_from(config::default_settings());
  std::atomic<std::uint64_t> epoch{0};
  overlay::HotkeyThreadHandle hotkeys;
  for (auto _ : state) {
    app::sync_settings_from_status(buffer, epoch, &hotkeys, status);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_SyncSettingsFromStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

// The whole frame logic without drawing (snapshot, settings, errors, focus, hotkeys, HUD events,
// and a HUD status view built in every frame), and the time from a click to the controller's
// call through the command worker with 20 taps queued at once (per tap).
#include <thread>

#include "app/control_center/control_center_app.hpp"
#include "app/control_center/frame_update.hpp"
#include "support/fake_autopilot.hpp"
#include "support/virtual_clock.hpp"

namespace {

// Refuses to connect and fails each read, so the benchmark's telemetry can only come from a
// snapshot it publishes itself.
class BenchNoLink final : public app::TelemetrySource {
 public:
  util::Status connect() override { return util::fail("plug-in not active"); }
  bool is_connected() override { return false; }
  util::Result<shm::TelemetrySnapshot> read() override { return util::fail("not connected"); }
  void disconnect() override {}
};

// The clock is passed as a plain pointer and is not owned here, so it must outlive the
// application; BM_FrameLogic declares its clock first for that reason. A failed create gives a
// null pointer.
std::unique_ptr<app::ControlCenterApp> bench_app(std::shared_ptr<testing::FakeAutopilot> fake,
                                                 platform::Clock* clock, bool run_worker) {
  app::ControlCenterDeps deps;
  deps.autopilot = fake;
  deps.clock = clock;
  deps.make_link = [](const std::optional<std::string>&) -> util::Result<std::unique_ptr<app::TelemetrySource>> {
    return std::unique_ptr<app::TelemetrySource>(std::make_unique<BenchNoLink>());
  };
  deps.load_prefs = [] { return config::ui_preferences::default_preferences(); };
  deps.reads.status = [fake]() -> util::Result<std::shared_ptr<const util::Json>> {
    return std::make_shared<const util::Json>(fake->status());
  };
  deps.reads.engaged = [fake]() -> util::Result<bool> { return fake->engaged(); };
  deps.spawn = [run_worker](std::string_view name, std::function<void()> body) -> util::Result<std::thread> {
    // A held-back worker still gets a real thread with an empty body, so the caller receives a
    // valid std::thread. The poller is always held back, the command worker only when run_worker
    // is false; other names run their own body.
    if (name == app::kPollerThreadName || (name == app::kCommandThreadName && !run_worker)) return std::thread([] {});
    return std::thread(std::move(body));
  };
  deps.dll_scan = [](std::shared_ptr<app::installer::InstallList>, std::shared_ptr<std::atomic<bool>> running) {
    // Clearing the flag at once reports the scan as finished without searching for installs.
    running->store(false);
  };
  auto created = app::ControlCenterApp::create(std::move(deps));
  return created ? std::move(*created) : nullptr;
}

void BM_FrameLogic(benchmark::State& state) {
  testing::VirtualClock clock;
  auto fake = std::make_shared<testing::FakeAutopilot>();
  auto app = bench_app(fake, &clock, false);
  shm::TelemetrySnapshot telemetry{};
  telemetry.game_id = "eut2";
  telemetry.speed_ms = 22.2F;
  // With the poller held back, this is the snapshot the frames work on.
  app->snapshot->publish(app::PollerSnapshot{telemetry, std::make_shared<const util::Json>(bench_status())});
  app->hud_visible = true;
  for (auto _ : state) {
    clock.advance(std::chrono::milliseconds(100));
    benchmark::DoNotOptimize(app::run_frame_logic(*app));
    // No command worker empties these queues here, so each pass does; otherwise commands from
    // earlier frames would stay queued. The draining is part of the measured time.
    while (app->hud->commands->try_recv()) {
    }
    while (app->commands->try_recv()) {
    }
  }
  app->on_exit();
}
BENCHMARK(BM_FrameLogic)->Unit(benchmark::kMicrosecond);

void BM_ClickToCallTwentyTaps(benchmark::State& state) {
  auto fake = std::make_shared<testing::FakeAutopilot>();
  auto app = bench_app(fake, nullptr, true);
  const util::Json status = fake->status();
  (void)app->begin_frame();  // the start-up revision, so the taps carry the current epoch
  constexpr int kTaps = 20;
  for (auto _ : state) {
    // The wait below counts recorded calls, so those of the previous batch must be gone before the
    // first new tap.
    fake->clear_calls();
    for (int i = 0; i < kTaps; ++i) app->send_gui_command(status, app::gui::Tap{"horn", 0.08});
    while (fake->calls().size() < static_cast<std::size_t>(kTaps)) std::this_thread::yield();
  }
  // The time shown covers a batch of 20, while the item rate counts single taps: a 200 us batch
  // gives 100000 taps a second, or 10 us each.
  state.SetItemsProcessed(state.iterations() * kTaps);
  app->on_exit();
}
// The calls are made on the worker's thread, so wall time is needed; the CPU time of this thread
// would not represent the delay.
BENCHMARK(BM_ClickToCallTwentyTaps)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
