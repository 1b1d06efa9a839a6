// The route lanes builder per call on scenarios S1 and S4 and on a route of 50 steps (roads and
// junctions in turn), with the game-memory reads each call costs, and one continuation probe with
// the full budget of 96 on S4.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "native/junction_paths_to_point.hpp"
#include "native/junction_reader.hpp"
#include "native/route_lanes.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"

namespace {

using namespace drovara;
using native::LaneCurve;
using native::itinerary::GpsRoute;

struct BenchRoute {
  testing::ImageBuilder b;
  GpsRoute route;
  std::size_t lanes = 0;  // the walk's lanes, the first included
};

// `steps` route steps: roads of 100 m and junctions of 30 m in turn (route_image's chain).
void road_and_junction_chain(BenchRoute& r, std::size_t steps) {
  r.route.items = testing::road_and_junction_chain(r.b, steps).steps;
  r.lanes = steps % 2 == 0 ? steps - 1 : steps;  // a junction at the route's end adds no lane
}

void make_route(BenchRoute& r, std::int64_t shape) {
  r.b.pe_header(native::compiled_eut2_build());
  if (shape == 1) {
    const auto s = testing::scenario_s1(r.b, native::compiled_eut2_build());
    r.route.items = {{{0, 0}, {0, -100}, s.r1, 0, 0}, {{0, -100}, {0, -130}, s.j1, 0, 0},
                     {{0, -130}, {0, -230}, s.r2, 0, 0}};
    r.lanes = 3;
  } else if (shape == 4) {
    const auto s = testing::scenario_s4(r.b);
    r.route.items.assign(s.steps.begin(), s.steps.end());
    r.lanes = 6;
  } else {
    road_and_junction_chain(r, static_cast<std::size_t>(shape));
  }
}

// Arg: 1 for S1, 4 for S4, 50 for the 50-step route.
void route_lanes_walk(benchmark::State& state) {
  BenchRoute r;
  make_route(r, state.range(0));
  const auto m = r.b.memory();
  LaneCurve first = testing::straight_lane_curve(1.75, 0, 1.75, -100);
  first.length = 100;
  std::uint64_t reads = 0;
  for (auto _ : state) {
    std::vector<LaneCurve> lanes{first};
    native::itinerary::RoadInfoCache cache;
    const std::uint64_t before = m->read_count();
    auto grew = native::itinerary::build_route_lanes(*m, lanes, r.route, 1, 0, 1e6, native::compiled_eut2_build(),
                                                     testing::ImageBuilder::kModuleBase, &cache, 0x40);
    reads += m->read_count() - before;
    if (!grew || lanes.size() != r.lanes) {
      state.SkipWithError(("the walk did not cover the route: " + std::to_string(lanes.size()) + " lanes").c_str());
      break;
    }
    benchmark::DoNotOptimize(lanes);
    m->clear_reads();
  }
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(route_lanes_walk)->Arg(1)->Arg(4)->Arg(50)->Unit(benchmark::kMicrosecond);

void continuation_probe(benchmark::State& state) {
  BenchRoute r;
  make_route(r, 4);
  const auto m = r.b.memory();
  const auto j1 = native::itinerary::read_junction_lanes(*m, r.route.items[1].item, nullptr);
  if (!j1) {
    state.SkipWithError("J1 cannot be read");
    return;
  }
  const LaneCurve fork = j1->lanes[testing::ScenarioS4::kRightLane];
  m->clear_reads();
  std::uint64_t reads = 0;
  for (auto _ : state) {
    std::uint32_t budget = native::itinerary::kContinuationBudget;
    native::itinerary::ContinuationMemo memo;
    const std::uint64_t before = m->read_count();
    auto answer = native::itinerary::probe_route_continuation(*m, r.route.items, fork, 2, 0, 100, 0x40, budget, memo);
    reads += m->read_count() - before;
    if (!answer || *answer != native::itinerary::RouteContinuation::Yes) state.SkipWithError("the probe failed");
    benchmark::DoNotOptimize(answer);
    m->clear_reads();
  }
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(continuation_probe)->Unit(benchmark::kMicrosecond);

}  // namespace
