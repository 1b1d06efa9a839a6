// The lane manoeuvre planner at its work limits: 128 vehicles alongside the path (every swept
// box meets the path box, so each body is tested against every sample), once through the whole
// plan at 30 m/s (and without vehicles, the path sampling alone) and once as the bare vehicle test over 512 path samples; and the neighbour lane
// lookup over a road of 16 lane records, with the game reads it costs per call.
#include <benchmark/benchmark.h>

#include <vector>

#include "gps/lane_maneuvers.hpp"
#include "support/image_builder.hpp"

namespace {

using namespace drovara;
using gps::lane_maneuvers::ManeuverSample;

native::LaneCurve maneuver_bench_lane(double x0, double x1) {
  native::LaneCurve lane;
  lane.geometry.start = {x0, 0};
  lane.geometry.end = {x1, 0};
  lane.geometry.start_handle = {(x1 - x0) / 3, 0};
  lane.geometry.end_handle = lane.geometry.start_handle;
  lane.geometry.height = shm::LaneHeight{0, 0, 0, 0};
  lane.length = x1 - x0;
  return lane;
}

// A car 8 m right of the lane line, driving east with the truck: near the path, never on it.
native::TrafficVehicle alongside_car(double x) {
  native::TrafficVehicle v;
  v.x = x;
  v.z = 8;
  v.vx = 30;
  v.speed = 30;
  v.vertical_speed = 0.0;
  native::UnitFootprint b;
  b.corners = {shm::Vec2{x - 2.25, 7.1}, shm::Vec2{x + 2.25, 7.1}, shm::Vec2{x + 2.25, 8.9}, shm::Vec2{x - 2.25, 8.9}};
  b.forward_x = 1;
  v.footprints = {b};
  v.chain_complete = true;
  v.speed_known = true;
  return v;
}

native::TrafficSnapshot alongside_traffic(double spread_m) {
  native::TrafficSnapshot s;
  s.status = "available";
  s.lane_view = native::PlayerLaneView{};
  std::vector<native::TrafficVehicle> vehicles;
  for (int i = 0; i < 128; ++i) vehicles.push_back(alongside_car(-40 + spread_m * i / 128));
  s.vehicles = std::move(vehicles);
  return s;
}

shm::TelemetrySnapshot eastbound_truck(double speed) {
  shm::TelemetrySnapshot t;
  t.heading = 0.75f;
  t.speed_ms = static_cast<float>(speed);
  return t;
}

// state.range(0) vehicles: 0 measures the path sampling alone.
void BM_PlanAt30(benchmark::State& state) {
  const native::LaneCurve lane = maneuver_bench_lane(-500, 1500);
  const double t = 0.25;
  native::TrafficSnapshot traffic = alongside_traffic(400);
  traffic.vehicles->resize(static_cast<std::size_t>(state.range(0)));
  const shm::TelemetrySnapshot truck = eastbound_truck(30);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        gps::lane_maneuvers::plan(traffic, lane, t, -3.5, truck, 16.5, {}, false, false));
}
BENCHMARK(BM_PlanAt30)->Arg(0)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_CheckVehicles128x512(benchmark::State& state) {
  std::vector<ManeuverSample> samples;
  for (int i = 0; i < 512; ++i)
    samples.push_back(ManeuverSample{0.0, 0.0, {-40.0 + 3 * i, -3.5}, {1, 0}, 3.0, -40.0 + 3 * i});
  const native::TrafficSnapshot traffic = alongside_traffic(1536);
  const shm::TelemetrySnapshot truck = eastbound_truck(30);
  for (auto _ : state)
    benchmark::DoNotOptimize(gps::lane_maneuvers::check_vehicles(*traffic.vehicles, samples, truck, 16.5, 8, 1.8,
                                                                 28, 46.5, {0, -3.5}, {1, 0}));
}
BENCHMARK(BM_CheckVehicles128x512)->Unit(benchmark::kMicrosecond);

void BM_FindNeighbourLane(benchmark::State& state) {
  testing::ImageBuilder b;
  b.pe_header(native::compiled_eut2_build());
  std::vector<std::uint64_t> lanes;
  for (std::uint32_t i = 0; i < 16; ++i) {
    testing::GameLaneObject o;
    o.length = 120;
    o.bits = (i << 12) | 0x800;
    lanes.push_back(testing::game_lane_object(b, o));
  }
  const std::uint64_t group = testing::lane_group(b, {}, lanes).group;
  for (const std::uint64_t l : lanes) b.u64(l + 0x78, group);
  const auto memory = b.memory();
  std::uint64_t calls = 0;
  memory->clear_reads();
  for (auto _ : state) {
    benchmark::DoNotOptimize(gps::lane_maneuvers::find_neighbour_lane(
        *memory, testing::ImageBuilder::kModuleBase, native::compiled_eut2_build(), lanes[7], 3.5));
    ++calls;
  }
  state.counters["reads_per_call"] = static_cast<double>(memory->read_count()) / static_cast<double>(calls);
}
BENCHMARK(BM_FindNeighbourLane)->Unit(benchmark::kMicrosecond);

}  // namespace
