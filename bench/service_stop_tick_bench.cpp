// One tick of the service-stop step over the fake memory of scenario S5, with the world index
// ready and refreshed on every tick: a tick that rescans the route (every 2.5 s in a drive) and
// one between scans, in microseconds, against a 20 ms controller tick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string_view>
#include <thread>

#include "support/fake_game_link.hpp"
#include "support/service_image.hpp"
#include "support/shared_game_memory.hpp"
#include "world/service_stop_game.hpp"

namespace {

using namespace drovara;

struct TickWorld {
  TickWorld() {
    b.pe_header(native::compiled_eut2_build());
    s = testing::scenario_s5(b);
    std::shared_ptr<const native::NativeRead> memory = b.memory();
    world::GameProcessOpener open = [memory](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
      return std::unique_ptr<native::NativeRead>(std::make_unique<testing::SharedGameMemory>(memory));
    };
    auto builds = std::make_shared<const native::GameBuilds>(native::compiled_game_builds());
    indexer = std::make_unique<world::ServiceStopIndexer>(std::make_shared<world::GameServiceStopMap>(open, builds));
    readers = std::make_unique<world::GameServiceStopReaders>(open, builds);
    frame = testing::live_frame();
    frame.pos_x = static_cast<float>(s.truck_x);
    frame.pos_z = static_cast<float>(s.truck_z);
    frame.nav_distance_m = static_cast<float>(s.navigation_distance);
    frame.fuel_l = 150;  // due: the fuel planner searches too
    frame.fuel_capacity_l = 1000;
    frame.fuel_range_km = 170;
    frame.rest_stop_min = 100;
    indexer->refresh_service_stop_index(frame);
    while (!indexer->slot()->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  world::ServiceStopDirectives tick(double now) {
    world::ServiceStopContext context{rest, fuel, scan, *indexer, *readers, false, [](std::string_view) {}};
    return world::update_service_stops(context, frame, now);
  }
  testing::ImageBuilder b;
  testing::ScenarioS5 s;
  std::unique_ptr<world::ServiceStopIndexer> indexer;
  std::unique_ptr<world::GameServiceStopReaders> readers;
  world::RestStopPlanner rest;
  world::FuelStopPlanner fuel;
  world::ServiceStopScan scan;
  shm::TelemetrySnapshot frame;
};

void BM_ServiceStopScanTick(benchmark::State& state) {
  TickWorld w;
  double now = 1000;
  for (auto _ : state) {
    now += 2.5;
    benchmark::DoNotOptimize(w.tick(now));
  }
}
BENCHMARK(BM_ServiceStopScanTick)->Unit(benchmark::kMicrosecond);

void BM_ServiceStopTickBetweenScans(benchmark::State& state) {
  TickWorld w;
  w.tick(1000);
  for (auto _ : state) benchmark::DoNotOptimize(w.tick(1000.05));
}
BENCHMARK(BM_ServiceStopTickBetweenScans)->Unit(benchmark::kMicrosecond);

}  // namespace
