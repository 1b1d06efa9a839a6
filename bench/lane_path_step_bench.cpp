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

// The step's reader over one image that outlives it, so the reads can be counted.
class BenchImage final : public native::NativeRead {
 public:
  explicit BenchImage(testing::FakeGameMemory& memory) : memory_(memory) {}
  platform::MemoryCopy read_raw(std::uint64_t address, std::span<std::uint8_t> into) const override {
    return memory_.read_raw(address, into);
  }
  native::MemoryResult<std::uint64_t> module_base() const override { return memory_.module_base(); }

 private:
  testing::FakeGameMemory& memory_;
};

// `steps` route steps from the origin along -z, the truck 50 m along the first road, with the
// route from every node to the last.
testing::ImageBuilder synthetic_map(std::size_t steps) {
  const native::GameBuild& build = native::compiled_eut2_build();
  testing::ImageBuilder b;
  b.pe_header(build);
  std::vector<std::uint64_t> items(steps), nodes(steps + 1);
  std::vector<double> z(steps + 1, 0);
  for (std::size_t i = 0; i < steps; ++i) {
    items[i] = testing::map_item(b);
    z[i + 1] = z[i] - (i % 2 == 0 ? 100 : 30);
  }
  std::vector<testing::RouteEntryRecord> entries;
  for (std::size_t i = 0; i <= steps; ++i) {
    nodes[i] = testing::map_node(b, {0, 0, z[i], {1, 0, 0, 0}, i > 0 ? items[i - 1] : 0, i < steps ? items[i] : 0});
    entries.push_back({nodes[i], static_cast<float>(z[i] - z[steps])});
  }
  testing::navigation_chain(b, entries);
  const std::uint64_t look = testing::road_look(b, 7);
  testing::PrefabRecord model;
  model.node_count = 2;
  model.curves = {testing::straight_nav_curve({1.75f, 0, 0}, {1.75f, 0, -30}),
                  testing::straight_nav_curve({5.25f, 0, 0}, {5.25f, 0, -30})};
  const auto objects = testing::prefab(b, model);
  for (std::size_t i = 0; i < steps; ++i) {
    if (i % 2 == 0) {
      testing::road_item(b, items[i], {3, 0, nodes[i], nodes[i + 1], look, 100});
    } else {
      testing::PrefabPlacementRecord at;
      at.origin = {0, 0, static_cast<float>(z[i])};
      testing::prefab_item(b, items[i], {4, {nodes[i], nodes[i + 1]}, objects.link, at});
    }
  }
  const std::uint64_t lane = testing::game_lane(b, build, 100);
  testing::VehicleRecord r;
  r.x = 1.75;
  r.z = -50;
  r.lane = lane;
  testing::set_straight_lane(r, 0, 0, 0, 0, -100);
  r.lane_offset = 1.75f;
  r.travelled = 50;
  const std::uint64_t proxy = testing::vehicle_proxy(b, build, r);
  testing::lane_vehicles(b, lane, {proxy});
  testing::traffic_registry(b, {proxy});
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
  services.open_process = [&](std::uint32_t) -> native::MemoryResult<std::unique_ptr<native::NativeRead>> {
    return std::unique_ptr<native::NativeRead>(std::make_unique<BenchImage>(*memory));
  };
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
