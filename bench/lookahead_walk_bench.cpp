// The lookahead walk per control tick, with the game-memory reads each walk costs: the main path on
// scenario S1's J1, and the all-starts search (the truck behind its current lane, so the main list
// misses it) on a junction of 2 to 300 parallel lanes, every lane an exit search of its own. Set
// beside the 50 ms control tick.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/lookahead_walk.hpp"
#include "native/road_items.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace {

using namespace drovara;
using native::LaneCurve;
using native::itinerary::GpsRoute;
using native::itinerary::TruckMotion;

struct BenchWalk {
  testing::ImageBuilder b;
  GpsRoute route;
  std::uint64_t game_lane = 0;
};

// S1 with J1's model replaced by `lanes` straight lanes 3.5 m apart from x 1.75 (0: S1's own).
void make_walk(BenchWalk& w, std::int64_t lanes) {
  w.b.pe_header(native::compiled_eut2_build());
  const auto s = testing::scenario_s1(w.b, native::compiled_eut2_build());
  w.route.items = {{{0, 0}, {0, -100}, s.r1, 0, 0}, {{0, -100}, {0, -130}, s.j1, 0, 0},
                   {{0, -130}, {0, -230}, s.r2, 0, 0}};
  if (lanes > 0) {
    testing::PrefabRecord model;
    model.node_count = 2;
    for (std::int64_t k = 0; k < lanes; ++k) {
      const float x = 1.75f + 3.5f * static_cast<float>(k);
      model.curves.push_back(testing::straight_nav_curve({x, 0, -100}, {x, 0, -130}));
    }
    w.b.u64(s.j1 + native::itinerary::kPrefabLinkOffset, testing::prefab(w.b, model).link);
  }
  const std::uint64_t group = w.b.alloc(672);
  std::vector<std::uint8_t> entries(48);
  std::memcpy(entries.data(), &s.r1, 8);
  std::memcpy(entries.data() + 24, &s.j1, 8);
  w.b.game_array(group + 600, entries, 2);
  testing::GameLaneObject lane;
  lane.class_index = 2;
  lane.slot = 1;
  lane.group = group;
  w.game_lane = testing::game_lane_object(w.b, lane);
}

void run_walk(benchmark::State& state, std::int64_t lanes, const LaneCurve& current, double truck_z) {
  BenchWalk w;
  make_walk(w, lanes);
  const auto m = w.b.memory();
  TruckMotion truck;
  truck.x = 1.75;
  truck.z = truck_z;
  truck.speed = 5;
  truck.yaw_known = true;
  std::uint64_t reads = 0;
  for (auto _ : state) {
    const std::uint64_t before = m->read_count();
    auto ahead = native::itinerary::walk_lanes_ahead(*m, w.game_lane, current, w.route, truck, std::nullopt, 0x40);
    reads += m->read_count() - before;
    if (!ahead || !ahead->param) {
      state.SkipWithError(ahead ? "the walk did not place the truck" : ahead.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(ahead);
    m->clear_reads();
  }
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}

void lookahead_main_path_s1(benchmark::State& state) {
  run_walk(state, 0, testing::straight_lane_curve(1.75, -100, 1.75, -130), -110);
}
BENCHMARK(lookahead_main_path_s1)->Unit(benchmark::kMicrosecond);

// Arg: the junction's lane count.
void lookahead_all_starts(benchmark::State& state) {
  run_walk(state, state.range(0), testing::straight_lane_curve(1.75, -105, 1.75, -130), -102.5);
}
BENCHMARK(lookahead_all_starts)->Arg(2)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
