// The traffic snapshot: a cache miss that reads the lane fixture with 40 lights on the truck's
// lane (the fake game memory charging 2 us of virtual time per read, about what a read of the
// game costs) against a cache hit, counted in reads and virtual microseconds per snapshot; and
// the projection of the truck onto its lane in nanoseconds.
#include <benchmark/benchmark.h>

#include <chrono>

#include "native/lane_geometry.hpp"
#include "native/traffic_read.hpp"
#include "support/traffic_image.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace drovara;
using namespace std::chrono_literals;

struct World {
  World() {
    b.pe_header(native::compiled_eut2_build());
    f = testing::lane_fixture(b, native::compiled_eut2_build());
    std::vector<std::uint64_t> holders{f.red_holder};
    for (int i = 1; i < 40; ++i) {
      const auto light = testing::traffic_light(b, native::compiled_eut2_build(),
                                                native::build_index::kTrafficLightSixCodeA, 8);
      holders.push_back(testing::light_holder(b, native::compiled_eut2_build(), f.lane, 20.0f + i, light));
    }
    testing::lane_holders(b, f.lane, holders);
    memory = b.memory();
    memory->charge_reads(clock, 2us);
  }
  testing::ImageBuilder b;
  testing::LaneFixture f;
  std::unique_ptr<testing::FakeGameMemory> memory;
  testing::VirtualClock clock;
};

void snapshot(benchmark::State& state, bool miss) {
  World w;
  native::awareness::AwarenessCache cache(w.clock, testing::opener_over(w.memory.get()));
  native::TrafficRequest red;
  red.red_light = true;
  (void)native::awareness::get_traffic_snapshot(cache, w.f.frame, red);
  const std::uint64_t reads_before = w.memory->read_count();
  const auto time_before = w.clock.steady_now();
  for (auto _ : state) {
    if (miss) {
      state.PauseTiming();
      w.clock.advance(150ms);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(native::awareness::get_traffic_snapshot(cache, w.f.frame, red));
  }
  const double n = static_cast<double>(state.iterations());
  const auto charged = w.clock.steady_now() - time_before - (miss ? 150ms * state.iterations() : 0ms);
  state.counters["reads"] = static_cast<double>(w.memory->read_count() - reads_before) / n;
  state.counters["virtual_us"] = std::chrono::duration<double, std::micro>(charged).count() / n;
}

void BM_TrafficSnapshotMiss(benchmark::State& state) { snapshot(state, true); }
BENCHMARK(BM_TrafficSnapshotMiss);
void BM_TrafficSnapshotHit(benchmark::State& state) { snapshot(state, false); }
BENCHMARK(BM_TrafficSnapshotHit);

void BM_ProjectPointNear(benchmark::State& state) {
  native::LaneCurve lane;
  lane.geometry.start = {0, 0};
  lane.geometry.end = {0, -100};
  lane.geometry.start_handle = {4, -33};
  lane.geometry.end_handle = {-4, -33};
  lane.length = 100;
  for (auto _ : state) benchmark::DoNotOptimize(native::itinerary::project_point_near(lane, 0.8, -40, 40, 4));
}
BENCHMARK(BM_ProjectPointNear);

}  // namespace
