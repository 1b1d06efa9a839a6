// The scenario runner's drives: each whole scenario per iteration, with the time and the
// NativeRead calls per tick as counters, as regression numbers to compare across commits. A tick
// here is the runner's whole tick: the image writes, up to two GPS drive steps and the route-gap
// operations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "support/scenario_runner.hpp"

namespace {

using namespace drovara;

void run_drive(benchmark::State& state, const std::function<testing::Scenario()>& make) {
  const testing::Scenario scenario = make();
  double ticks = 0, reads = 0, seconds = 0;
  for (auto _ : state) {
    testing::LaneUnderTruckDrive drive;
    const auto started = std::chrono::steady_clock::now();
    const testing::ScenarioReport report = testing::run_scenario(scenario, drive);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ticks += static_cast<double>(report.ticks.size());
    reads += static_cast<double>(report.reads);
    benchmark::DoNotOptimize(report.cross_max_m);
  }
  if (ticks > 0) {
    state.counters["us_per_tick"] = seconds * 1e6 / ticks;
    state.counters["reads_per_tick"] = reads / ticks;
    state.counters["ticks"] = ticks / static_cast<double>(state.iterations());
  }
}

void BM_StraightRoad(benchmark::State& state) { run_drive(state, testing::straight_road_scenario); }
void BM_JunctionTurn(benchmark::State& state) { run_drive(state, testing::junction_turn_scenario); }
void BM_LaneHoleSlow(benchmark::State& state) { run_drive(state, [] { return testing::lane_hole_scenario(6); }); }
void BM_LaneHoleFast(benchmark::State& state) { run_drive(state, [] { return testing::lane_hole_scenario(20); }); }

BENCHMARK(BM_StraightRoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JunctionTurn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaneHoleSlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaneHoleFast)->Unit(benchmark::kMillisecond);

}  // namespace
