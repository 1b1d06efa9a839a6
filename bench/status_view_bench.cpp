// One HUD view from a status with a long route preview and every chip, in microseconds per call;
// the control center builds one every 80 ms while the HUD is shown.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "overlay/status_view.hpp"

namespace {

using namespace drovara;

void BM_BuildStatusView(benchmark::State& state) {
  util::Json status = util::Json::parse(R"({"engaged": true, "camera": 1, "target_kmh": 80,
    "assistance": {"state": "active", "ready": true, "message": "Holding the road limit"},
    "session": {"game_id": "eut2", "session_id": 7},
    "settings": {"speed_mode": "road_limit", "limiter_kmh": 90},
    "features": {"speed_limiter": true, "curve_speed": true, "speed_control": true},
    "gps_static_obstacle": {"trailer_boxes": [[[0, 0], [2, 0], [2, 12], [0, 12]]],
                            "contact": {"triangle_world": [[1, 0, 2], [3, 0, 4], [5, 0, 6]]}}})");
  util::Json points = util::Json::array();
  for (std::int64_t i = 0; i < state.range(0); ++i)
    points.push_back({static_cast<double>(i) * 2.5, static_cast<double>(i) * 0.1});
  status["gps_preview_geometry"] = {{"points", points}, {"exits", {{10, 20}}}};
  config::UIPreferences prefs;
  for (const auto& row : overlay::overlay_chips()) prefs.overlay_actions.emplace_back(row.id);
  shm::TelemetrySnapshot telemetry;
  telemetry.game_id = "eut2";
  telemetry.session_id = 7;
  telemetry.speed_ms = 22.2F;
  const std::optional<shm::TelemetrySnapshot> frame = telemetry;
  const std::set<std::string> held{"horn"};
  for (auto _ : state)
    benchmark::DoNotOptimize(overlay::build_status_view(frame, status, prefs, "metric", true, true, held));
}
BENCHMARK(BM_BuildStatusView)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
