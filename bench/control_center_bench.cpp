// The control center's per-frame intake, in microseconds per call: the copy of the poller's
// snapshot and the settings refresh from the copied status, for a status with a 1000-point route
// preview and 60 log lines. The window runs both in every frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/control_center/settings_snapshot.hpp"
#include "app/control_center/status_poller.hpp"
#include "config/settings.hpp"

namespace {

using namespace drovara;

util::Json bench_status() {
  util::Json status = util::Json::parse(R"({"engaged": true, "camera": 1,
    "assistance": {"state": "active", "ready": true, "message": "Holding the road limit"},
    "session": {"game_id": "eut2", "session_id": 7},
    "vehicle": {"vehicle_id": "scania.r", "profile": "truck", "revision": 3}})");
  status["settings"] = config::settings_to_json(config::default_settings());
  util::Json points = util::Json::array();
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
  app::SharedSnapshot snapshot(app::PollerSnapshot{telemetry, std::make_shared<const util::Json>(bench_status())});
  for (auto _ : state) benchmark::DoNotOptimize(snapshot.copy());
}
BENCHMARK(BM_FrameSnapshotCopy)->Unit(benchmark::kMicrosecond);

void BM_SyncSettingsFromStatus(benchmark::State& state) {
  const util::Json status = bench_status();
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
