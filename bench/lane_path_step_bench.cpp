// The GPS drive's whole step (run_step with the lane path step) per tick on a synthetic map: a
// route of roads of 100 m and junctions of 30 m in turn, the truck on the first road, and the
// game-memory reads each tick costs. A regression number: the route is cached after the first
// tick, as in a drive.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "gps/lane_path_drive.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace {

using namespace drovara;

// `steps` route steps from the origin along -z, the truck 50 m along the first road, with the
// route from every node to the last.
testing::ImageBuilder synthetic_map(std::size_t steps) {
  const native::GameBuild& build = native::compiled_eut2_build();
  testing::ImageBuilder b;
  b.pe_header(build);
  const testing::RoadJunctionChain chain = testing::road_and_junction_chain(b, steps);
  std::vector<testing::RouteEntryRecord> entries;
  for (std::size_t i = 0; i <= steps; ++i)
    entries.push_back({chain.nodes[i], static_cast<float>(chain.node_z[i] - chain.node_z[steps])});
  testing::navigation_chain(b, entries);
  testing::truck_on_road(b, build, testing::game_lane(b, build, 100), 1.75, -50);
  return b;
}

// Arg: the route's steps (3 is road, junction, road).
void lane_path_step(benchmark::State& state) {
  const std::size_t steps = static_cast<std::size_t>(state.range(0));
  const testing::ImageBuilder b = synthetic_map(steps);
  const auto memory = b.memory();
  const native::GameBuilds builds = native::compiled_game_builds();
  gps::LanePathDrive drive;
  gps::GpsStepServices services;
  services.drive = &drive;
  services.builds = &builds;
  services.open_process = testing::opener_over(memory.get());
  shm::TelemetrySnapshot frame;
  frame.game_id = "eut2";
  frame.game_process_id = testing::FakeGameMemory::kPid;
  frame.pos_x = 1.75;
  frame.pos_z = -50;
  frame.speed_ms = 20;
  frame.nav_distance_m = static_cast<float>(65 * steps);
  gps::GpsDriveMemory gps_memory;
  native::ItineraryCache cache;
  gps::gps_drive::run_step(frame, {}, &gps_memory, cache, 0, services);  // reads and caches the route
  std::uint64_t reads = 0;
  double now = 0;
  for (auto _ : state) {
    const std::uint64_t before = memory->read_count();
    const gps::GpsStepOutput out = gps::gps_drive::run_step(frame, {}, &gps_memory, cache, now += 0.05, services);
    reads += memory->read_count() - before;
    if (!out.steer) {
      state.SkipWithError(("the step gave " + out.state).c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
    memory->clear_reads();
  }
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(lane_path_step)->Arg(3)->Arg(21)->Unit(benchmark::kMicrosecond);

}  // namespace
