// The scenario runner's drives: each whole scenario per iteration, with the time and the
// NativeRead calls per tick as counters, as regression numbers to compare across commits. A tick
// here is the runner's whole tick: the image writes, up to two GPS drive steps and the route-gap
// operations. The BM_Program... cases drive the program's route follower instead of the runner's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "gps/lane_path_drive.hpp"
#include "support/scenario_runner.hpp"

namespace {

using namespace drovara;

template <typename Drive = testing::LaneUnderTruckDrive>
void run_drive(benchmark::State& state, const std::function<testing::Scenario()>& make) {
  const testing::Scenario scenario = make();
  double ticks = 0, reads = 0, seconds = 0;
  for (auto _ : state) {
    Drive drive;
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

// The program's route follower.
using Program = gps::LanePathDrive;
void BM_ProgramStraightRoad(benchmark::State& state) { run_drive<Program>(state, testing::straight_road_scenario); }
void BM_ProgramLaneHoleSlow(benchmark::State& state) {
  run_drive<Program>(state, [] { return testing::lane_hole_scenario(6); });
}
void BM_ProgramCompanyEntry(benchmark::State& state) { run_drive<Program>(state, testing::company_entry_scenario); }
void BM_ProgramEndOfLanes(benchmark::State& state) { run_drive<Program>(state, testing::end_of_lanes_scenario); }
void BM_ProgramCursorChange(benchmark::State& state) {
  run_drive<Program>(state, [] { return testing::cursor_change_scenario(2); });
}
void BM_ProgramReroute(benchmark::State& state) { run_drive<Program>(state, testing::reroute_scenario); }
void BM_ProgramCrossingCar(benchmark::State& state) { run_drive<Program>(state, testing::crossing_car_scenario); }

BENCHMARK(BM_StraightRoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JunctionTurn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaneHoleSlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaneHoleFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramStraightRoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramLaneHoleSlow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramCompanyEntry)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramEndOfLanes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramCursorChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramReroute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramCrossingCar)->Unit(benchmark::kMillisecond);

}  // namespace
