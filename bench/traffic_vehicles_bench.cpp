// The traffic snapshot with its vehicles: a full read of 200 AI vehicles, 40 lights and a
// 10-lane route on fake game memory charging 1 or 5 us of virtual time per read (reads per
// snapshot and virtual us at p50 and p99, beside the controller's 50 ms tick); the deep copy a
// cache hit hands out; and the path check in ns as vehicles x footprints x lanes grow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "native/follow_lead.hpp"
#include "native/traffic_read.hpp"
#include "support/traffic_image.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace drovara;
using namespace std::chrono_literals;

const native::GameBuild& eut2() { return native::compiled_eut2_build(); }

struct BusyRoad {
  explicit BusyRoad(std::chrono::nanoseconds read_cost) {
    b.pe_header(eut2());
    t = testing::traffic_fixture(b, eut2());
    std::vector<std::uint64_t> holders{t.lane.red_holder};
    for (int i = 1; i < 40; ++i) {
      const auto light = testing::traffic_light(b, eut2(), native::build_index::kTrafficLightSixCodeA, 8);
      holders.push_back(testing::light_holder(b, eut2(), t.lane.lane, 20.0f + i, light));
    }
    testing::lane_holders(b, t.lane.lane, holders);
    std::vector<std::uint64_t> route{t.lane.lane, t.lane.next_lane};
    for (int i = 0; i < 8; ++i) {
      const std::uint64_t lane = testing::game_lane(b, eut2(), 60.0f);
      testing::lane_vehicles(b, lane, {});
      route.push_back(lane);
    }
    t.lane.nodes = testing::route_nodes(b, t.lane.proxy, route);
    // 200 AI vehicles in five rows beside and along the truck's lane, most within 150 m.
    std::vector<std::uint64_t> ai{t.ai};
    for (int i = 1; i < 200; ++i) {
      testing::VehicleRecord r;
      r.x = -10.0 + 5.0 * (i % 5);
      r.z = -20.0 - 4.0 * (i / 5) + 80.0;
      ai.push_back(testing::ai_vehicle(b, eut2(), r, 9.0f));
    }
    testing::registry_ai_list(b, t.lane.registry, ai);
    memory = b.memory();
    memory->charge_reads(clock, read_cost);
  }
  testing::ImageBuilder b;
  testing::TrafficFixture t;
  std::unique_ptr<testing::FakeGameMemory> memory;
  testing::VirtualClock clock;
};

void BM_FullSnapshotRead(benchmark::State& state) {
  BusyRoad road{std::chrono::microseconds(state.range(0))};
  native::awareness::AwarenessCache cache(road.clock, testing::opener_over(road.memory.get()));
  native::TrafficRequest request;
  request.all_traffic = true;
  std::vector<double> virtual_us;
  std::uint64_t reads = 0;
  std::size_t vehicles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    road.clock.advance(150ms);  // every snapshot a cache miss
    const std::uint64_t reads_before = road.memory->read_count();
    const auto before = road.clock.steady_now();
    state.ResumeTiming();
    const auto s = native::awareness::get_traffic_snapshot(cache, road.t.lane.frame, request);
    state.PauseTiming();
    virtual_us.push_back(std::chrono::duration<double, std::micro>(road.clock.steady_now() - before).count());
    reads += road.memory->read_count() - reads_before;
    vehicles = s.vehicles ? s.vehicles->size() : 0;
    state.ResumeTiming();
  }
  std::sort(virtual_us.begin(), virtual_us.end());
  const auto at = [&](double q) { return virtual_us[static_cast<std::size_t>(q * (virtual_us.size() - 1))]; };
  state.counters["reads"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
  state.counters["virtual_us_p50"] = at(0.5);
  state.counters["virtual_us_p99"] = at(0.99);
  state.counters["tick_us"] = 50000;
  state.counters["vehicles"] = static_cast<double>(vehicles);
}
BENCHMARK(BM_FullSnapshotRead)->Arg(1)->Arg(5);

void BM_CacheHitDeepCopy(benchmark::State& state) {
  BusyRoad road{0ns};
  native::awareness::AwarenessCache cache(road.clock, testing::opener_over(road.memory.get()));
  native::TrafficRequest request;
  request.all_traffic = true;
  (void)native::awareness::get_traffic_snapshot(cache, road.t.lane.frame, request);
  for (auto _ : state) benchmark::DoNotOptimize(native::awareness::get_traffic_snapshot(cache, road.t.lane.frame, request));
}
BENCHMARK(BM_CacheHitDeepCopy);

// Vehicles beside a straight path of `lanes` 30 m lanes, each with `footprints` units; none hits,
// so every footprint meets every sample.
void BM_CheckPathAgainstTraffic(benchmark::State& state) {
  const auto vehicles_n = static_cast<int>(state.range(0));
  const auto footprints_n = static_cast<int>(state.range(1));
  const auto lanes_n = static_cast<int>(state.range(2));
  std::vector<native::LaneCurve> lanes;
  for (int i = 0; i < lanes_n; ++i) lanes.push_back(testing::straight_lane_curve(0, -30.0 * i, 0, -30.0 * (i + 1)));
  std::vector<native::TrafficVehicle> vehicles(static_cast<std::size_t>(vehicles_n));
  for (int v = 0; v < vehicles_n; ++v) {
    for (int f = 0; f < footprints_n; ++f) {
      native::UnitFootprint u;
      const double x = 5.0 + v % 3, z = -3.0 * v - 8.0 * f;
      u.corners = {shm::Vec2{x, z}, shm::Vec2{x, z + 6}, shm::Vec2{x + 2, z + 6}, shm::Vec2{x + 2, z}};
      vehicles[static_cast<std::size_t>(v)].footprints.push_back(u);
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        native::awareness::check_path_against_traffic(vehicles, lanes, 0, 0, 1.6, 30.0 * lanes_n));
  }
}
BENCHMARK(BM_CheckPathAgainstTraffic)
    ->Args({10, 1, 2})
    ->Args({50, 1, 4})
    ->Args({200, 1, 4})
    ->Args({200, 3, 4})
    ->Args({200, 3, 10});

}  // namespace
