// The junction reader on the largest junction (2048 curves in forks, half of them on cycles
// through an off lane) on a cache miss, which runs both lane markers and the unbudgeted cycle
// search, against a hit; the road-info digest; and the reads one road lane costs.
#include <benchmark/benchmark.h>

#include "native/junction_reader.hpp"
#include "native/road_items.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace {

using namespace drovara;

struct BigJunction {
  BigJunction() {
    b.pe_header(native::compiled_eut2_build());
    testing::PrefabRecord p;
    // Groups of four: a forks into b and c, which meet in d; odd groups loop from d back to a
    // through c, an off lane.
    for (int g = 0; g < 512; ++g) {
      const float x = 8.0f * static_cast<float>(g);
      const auto n = static_cast<std::int32_t>(4 * g);
      auto a = testing::straight_nav_curve({x, 0, 0}, {x, 0, -10});
      auto bl = testing::straight_nav_curve({x, 0, -10}, {x, 0, -20});
      auto cl = testing::straight_nav_curve({x, 0, -10}, {x, 0, -20});
      auto d = testing::straight_nav_curve({x, 0, -20}, {x, 0, -30});
      a.next = {n + 1, n + 2};
      bl.next = {n + 3};
      cl.next = {n + 3};
      if (g % 2 == 1) {
        cl.flags = 0x4;
        d.next = {n};
      }
      p.curves.insert(p.curves.end(), {a, bl, cl, d});
    }
    item = testing::prefab_item(b, {4, {}, testing::prefab(b, p).link, {}});
    memory = b.memory();
  }
  testing::ImageBuilder b;
  std::uint64_t item = 0;
  std::unique_ptr<testing::FakeGameMemory> memory;
};

BigJunction& big_junction() {
  static BigJunction w;
  return w;
}

void junction_lanes_miss(benchmark::State& state) {
  BigJunction& w = big_junction();
  for (auto _ : state) {
    auto lanes = native::itinerary::read_junction_lanes(*w.memory, w.item, nullptr);
    if (!lanes) state.SkipWithError(lanes.error().message().c_str());
    benchmark::DoNotOptimize(lanes);
  }
}
BENCHMARK(junction_lanes_miss)->Unit(benchmark::kMillisecond);

void junction_lanes_hit(benchmark::State& state) {
  BigJunction& w = big_junction();
  native::itinerary::JunctionLaneCache cache;
  if (!native::itinerary::read_junction_lanes(*w.memory, w.item, &cache)) state.SkipWithError("no junction");
  for (auto _ : state) {
    auto lanes = native::itinerary::read_junction_lanes(*w.memory, w.item, &cache);
    benchmark::DoNotOptimize(lanes);
  }
}
BENCHMARK(junction_lanes_hit)->Unit(benchmark::kMicrosecond);

void road_info_digest(benchmark::State& state) {
  const native::itinerary::RoadItemInfo key{{1.5, -2.25}, {3.0, -100.0}, 0.5, -1.0, 0x8400, 7, 0x42C80000, 42};
  for (auto _ : state) benchmark::DoNotOptimize(native::itinerary::road_info_digest(key));
}
BENCHMARK(road_info_digest)->Unit(benchmark::kNanosecond);

void road_lane_curve(benchmark::State& state) {
  testing::ImageBuilder b;
  b.pe_header(native::compiled_eut2_build());
  const testing::ScenarioS1 s = testing::scenario_s1(b, native::compiled_eut2_build());
  const auto memory = b.memory();
  const native::itinerary::RouteItem step{{0, -130}, {0, -230}, s.r2, 0, 0};
  const native::LaneCurve reference = testing::straight_lane_curve(1.75, -120, 1.75, -130);
  const std::uint64_t before = memory->read_count();
  for (auto _ : state) {
    auto lane = native::itinerary::make_road_lane_curve(*memory, step, reference,
                                                        native::itinerary::JunctionMode::Tight);
    if (!lane || !*lane) state.SkipWithError("no road lane");
    benchmark::DoNotOptimize(lane);
  }
  state.counters["reads"] =
      static_cast<double>(memory->read_count() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(road_lane_curve)->Unit(benchmark::kMicrosecond);

}  // namespace
