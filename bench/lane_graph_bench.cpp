// The lane graph through a junction as it grows (30, 300 and 2048 lanes), the game-memory reads
// one road join costs with and without the road-info cache, and placing the truck on a lane chain
// per lane of the chain.
#include <benchmark/benchmark.h>

#include <vector>

#include "native/junction_paths.hpp"
#include "native/lane_departure.hpp"
#include "native/route_connect.hpp"
#include "support/road_join_image.hpp"
#include "support/traffic_image.hpp"

namespace {

using namespace drovara;
using native::LaneCurve;

// Columns 3.5 m apart of three lanes each (entry, middle, exit); every middle lane also leads into
// the next column's exit, so the searches meet shared lanes.
native::JunctionLanes lane_grid(std::size_t lanes) {
  native::JunctionLanes j;
  const std::size_t columns = lanes / 3;
  for (std::size_t c = 0; c < columns; ++c) {
    const double x = 3.5 * static_cast<double>(c);
    const std::size_t first = 3 * c;
    j.lanes.push_back(testing::straight_lane_curve(x, 0, x, -10));
    j.lanes.push_back(testing::straight_lane_curve(x, -10, x, -20));
    j.lanes.push_back(testing::straight_lane_curve(x, -20, x, -30));
    j.successors.push_back({first + 1});
    j.successors.push_back(c + 1 < columns ? std::vector<std::size_t>{first + 2, first + 5}
                                           : std::vector<std::size_t>{first + 2});
    j.successors.push_back({});
  }
  while (j.lanes.size() < lanes) {  // loose lanes far off make up the count
    j.lanes.push_back(testing::straight_lane_curve(-500, 0, -500, -10));
    j.successors.push_back({});
  }
  return j;
}

void junction_path(benchmark::State& state) {
  const auto lanes = lane_grid(static_cast<std::size_t>(state.range(0)));
  const double mid = 3.5 * static_cast<double>(lanes.lanes.size() / 6);
  const LaneCurve incoming = testing::straight_lane_curve(mid, 50, mid, 0);
  const native::itinerary::JunctionExitTest yes = [](std::size_t, const LaneCurve&) -> native::NativeResult<bool> {
    return true;
  };
  for (auto _ : state) {
    auto path = native::itinerary::find_junction_path(lanes, incoming, {mid, -30}, {0, -1}, 0x40,
                                                      native::itinerary::JunctionMode::Loosest, yes);
    if (!path) state.SkipWithError(path.error().message().c_str());
    benchmark::DoNotOptimize(path);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(junction_path)->Arg(30)->Arg(300)->Arg(2048)->Unit(benchmark::kMicrosecond)->Complexity();

// The game's planned lane onto the next road: read from the vehicle on it, or found in the cache.
void connect_reads(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  testing::RoadJoinWorld w({});
  const auto m = w.b.memory();
  native::itinerary::RoadInfoCache cache;
  std::uint64_t reads = 0;
  for (auto _ : state) {
    if (!cached) cache = {};
    const std::uint64_t before = m->read_count();
    auto lane = native::itinerary::connect_route_items(*m, testing::RoadJoinWorld::build(), testing::ImageBuilder::kModuleBase,
                                                       true, w.proxy, true, w.l0, w.current, w.from(), w.to(), true,
                                                       &cache);
    reads += m->read_count() - before;
    if (!lane || !*lane) state.SkipWithError("the join failed");
    benchmark::DoNotOptimize(lane);
    m->clear_reads();
  }
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(connect_reads)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void locate_on_chain(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<LaneCurve> chain;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = -20.0 * static_cast<double>(i);
    chain.push_back(testing::straight_lane_curve(0, z, 0, z - 20));
  }
  native::itinerary::TruckMotion truck;
  truck.x = 0.3;
  truck.z = -20.0 * static_cast<double>(n) + 10;
  truck.speed = 10;
  for (auto _ : state) {
    auto place = native::itinerary::locate_on_lane_chain(chain, truck, true);
    if (!place) state.SkipWithError(place.error().message().c_str());
    benchmark::DoNotOptimize(place);
  }
  state.counters["per_lane"] = benchmark::Counter(static_cast<double>(n),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(locate_on_chain)->Arg(4)->Arg(32)->Unit(benchmark::kNanosecond);

}  // namespace
