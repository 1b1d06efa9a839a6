// The service-stop readers at their sizes: the world index over 2,000,000 sparse item slots with
// the fake game memory charging 1 us of virtual time per read (virtual seconds, reads and heap
// allocations per build); the index pass of the stop search, 1200 route segments against 10,000
// indexed places, beside a Boost.Geometry R-tree answering the same nearest-segment queries; and
// the detour planner on a grid of 1250 junctions (5,000 nodes), in microseconds and node reads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <unordered_set>

#include "native/service_detour.hpp"
#include "native/service_stop_index.hpp"
#include "native/service_stop_search.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"
#include "support/virtual_clock.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Counts every heap allocation of the program, so a build's share can be reported.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace drovara;
using namespace std::chrono_literals;
namespace itinerary = native::itinerary;

template <class T>
void put_bench_field(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof(T));
}

constexpr std::size_t kSlots = 2000000;
constexpr std::size_t kEvery = 100;  // one item in this many slots

// Every 100th slot an item, in turn a service prefab (gas station then hotel), a parking trigger
// and a road; the rest empty. Items and the array are written as whole blocks.
struct SparseWorld {
  SparseWorld() {
    b.pe_header(native::compiled_eut2_build());
    const std::uint64_t object = testing::navigation_object(b);
    testing::PrefabRecord model;
    model.spawn_kinds = {3, 8};
    model.spawn_positions = {{5, 0, 0}, {-5, 0, 0}};
    const auto objects = testing::prefab(b, model);
    const std::size_t count = kSlots / kEvery;
    constexpr std::uint64_t kStride = 480;
    const std::uint64_t block = b.alloc(count * kStride, 16);
    std::vector<std::uint8_t> items(count * kStride, 0);
    std::vector<std::uint64_t> slots(kSlots, 0);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t at = k * kStride;
      const float x = static_cast<float>(k % 1000), z = -static_cast<float>(k / 1000);
      switch (k % 3) {
        case 0:
          items[at + 10] = 4;
          put_bench_field(items, at + 144, objects.link);
          put_bench_field(items, at + 304, x);
          put_bench_field(items, at + 312, z);
          put_bench_field(items, at + 320, 1.0f);
          break;
        case 1:
          items[at + 10] = 34;
          put_bench_field(items, at + 12, x);
          put_bench_field(items, at + 20, z);
          put_bench_field(items, at + 32, x + 2);
          put_bench_field(items, at + 40, z + 2);
          put_bench_field(items, at + 416 + 8 * 3, testing::kHudParkingTokenValue);
          break;
        default:
          items[at + 10] = 3;
          break;
      }
      slots[k * kEvery] = block + at;
    }
    b.bytes(block, items);
    const std::uint64_t array = b.alloc(kSlots * 8, 8);
    std::vector<std::uint8_t> bytes(kSlots * 8);
    std::memcpy(bytes.data(), slots.data(), bytes.size());
    b.bytes(array, bytes);
    b.raw_header(object + 24, array, kSlots, kSlots);
    memory = b.memory();
    memory->charge_reads(clock, 1us);
  }
  testing::ImageBuilder b;
  std::unique_ptr<testing::FakeGameMemory> memory;
  testing::VirtualClock clock;
};

void build_index(benchmark::State& state) {
  static SparseWorld w;
  std::size_t entries = 0;
  const auto t0 = w.clock.steady_now();
  const std::uint64_t reads0 = w.memory->read_count();
  const std::uint64_t allocations0 = g_allocations.load();
  for (auto _ : state) {
    const auto index = itinerary::build_service_stop_index(*w.memory, testing::ImageBuilder::kModuleBase,
                                                           native::compiled_eut2_build());
    entries = index ? index->entries.size() : 0;
    benchmark::DoNotOptimize(entries);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["virtual_s"] = std::chrono::duration<double>(w.clock.steady_now() - t0).count() / n;
  state.counters["reads"] = static_cast<double>(w.memory->read_count() - reads0) / n;
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - allocations0) / n;
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(build_index)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr std::size_t kRouteNodes = 1300;  // 1200 segments are kept
constexpr double kRouteSpacing = 50;
constexpr std::size_t kPlaces = 10000;

struct PassWorld {
  PassWorld() {
    b.pe_header(native::compiled_eut2_build());
    route = testing::straight_route(b, kRouteNodes, kRouteSpacing);
    memory = b.memory();
    std::mt19937 random(7);
    std::uniform_real_distribution<double> along(0, kRouteSpacing * 1200), side(-200, 200);
    for (std::size_t k = 0; k < kPlaces; ++k)
      index.entries.push_back({"parking", 0x7000'0000 + 0x10 * k, side(random), -along(random), true, false, true});
  }
  testing::ImageBuilder b;
  testing::StraightRoute route;
  std::unique_ptr<testing::FakeGameMemory> memory;
  itinerary::ServiceStopIndex index;
};

PassWorld& pass_world() {
  static PassWorld w;
  return w;
}

void stop_search(benchmark::State& state, bool with_index) {
  PassWorld& w = pass_world();
  const double to_go = kRouteSpacing * static_cast<double>(kRouteNodes - 1);
  itinerary::RouteCache cache;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto stops =
        itinerary::find_service_stops(*w.memory, testing::ImageBuilder::kModuleBase, native::compiled_eut2_build(),
                                      to_go, 500000, shm::Vec2{0, 0}, &cache, with_index ? &w.index : nullptr);
    found = stops ? stops->rest.size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["listed"] = static_cast<double>(found);
}
// The walk alone, then the walk with the index pass: the difference is the pass.
BENCHMARK_CAPTURE(stop_search, walk_only, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(stop_search, walk_and_index_pass, true)->Unit(benchmark::kMicrosecond);

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BenchPoint = bg::model::point<double, 2, bg::cs::cartesian>;
using BenchSegment = bg::model::segment<BenchPoint>;

// The same question put to an R-tree of the 1200 segments: the nearest segment of each place,
// kept within 120 m.
void rtree_pass(benchmark::State& state) {
  PassWorld& w = pass_world();
  std::vector<std::pair<BenchSegment, std::size_t>> segments;
  for (std::size_t i = 0; i < 1200; ++i)
    segments.push_back({BenchSegment{BenchPoint{0, -kRouteSpacing * static_cast<double>(i)},
                                     BenchPoint{0, -kRouteSpacing * static_cast<double>(i + 1)}},
                        i});
  const bgi::rtree<std::pair<BenchSegment, std::size_t>, bgi::quadratic<16>> tree(segments);
  std::size_t near = 0;
  for (auto _ : state) {
    near = 0;
    for (const auto& e : w.index.entries) {
      const BenchPoint p{e.x, e.z};
      for (auto it = tree.qbegin(bgi::nearest(p, 1)); it != tree.qend(); ++it)
        if (bg::distance(p, it->first) <= 120) ++near;
    }
    benchmark::DoNotOptimize(near);
  }
  state.counters["listed"] = static_cast<double>(near);
}
BENCHMARK(rtree_pass)->Unit(benchmark::kMicrosecond);

// A grid of junctions 100 m apart, each with nodes 10 m west, east, north and south of its centre
// and a straight lane from every node to every other; roads of 80 m join facing nodes. The route
// runs east along the first row.
constexpr int kGridX = 36, kGridZ = 35;  // 1260 junctions, 5040 nodes

struct GridWorld {
  GridWorld() {
    b.pe_header(native::compiled_eut2_build());
    testing::PrefabRecord model;
    model.node_count = 4;
    const std::array<std::array<float, 3>, 4> at{{{-10, 0, 0}, {10, 0, 0}, {0, 0, -10}, {0, 0, 10}}};  // W E N S
    for (std::size_t from = 0; from < 4; ++from)
      for (std::size_t to = 0; to < 4; ++to)
        if (from != to) model.curves.push_back(testing::straight_nav_curve(at[from], at[to]));
    const auto objects = testing::prefab(b, model);
    const auto index_of = [](int i, int j) { return static_cast<std::size_t>(j * kGridX + i); };
    std::vector<std::uint64_t> junctions(kGridX * kGridZ);
    for (auto& j : junctions) j = testing::map_item(b);
    // Roads: east-west from E(i, j) to W(i + 1, j), north-south from N(i, j) to S(i, j + 1).
    std::vector<std::array<std::uint64_t, 4>> roads(junctions.size(), {0, 0, 0, 0});  // per junction: W E N S road
    std::vector<std::array<std::uint64_t, 4>> nodes(junctions.size());
    for (int j = 0; j < kGridZ; ++j)
      for (int i = 0; i < kGridX; ++i) {
        if (i + 1 < kGridX) {
          const std::uint64_t r = testing::map_item(b);
          roads[index_of(i, j)][1] = r;
          roads[index_of(i + 1, j)][0] = r;
        }
        if (j + 1 < kGridZ) {
          const std::uint64_t r = testing::map_item(b);
          roads[index_of(i, j)][2] = r;
          roads[index_of(i, j + 1)][3] = r;
        }
      }
    for (int j = 0; j < kGridZ; ++j)
      for (int i = 0; i < kGridX; ++i) {
        const std::size_t k = index_of(i, j);
        for (std::size_t side = 0; side < 4; ++side)
          nodes[k][side] = testing::map_node(
              b, {100.0 * i + at[side][0], 0, -100.0 * j + at[side][2], {1, 0, 0, 0}, junctions[k], roads[k][side]});
        testing::PrefabPlacementRecord placement{{static_cast<float>(100 * i), 0, static_cast<float>(-100 * j)},
                                                 0,
                                                 0,
                                                 {1, 0, 0, 0}};
        testing::prefab_item(b, junctions[k], {4, {nodes[k][0], nodes[k][1], nodes[k][2], nodes[k][3]}, objects.link,
                                               placement});
      }
    for (int j = 0; j < kGridZ; ++j)
      for (int i = 0; i < kGridX; ++i) {
        const std::size_t k = index_of(i, j);
        if (i + 1 < kGridX)
          testing::road_item(b, roads[k][1], {3, 0, nodes[k][1], nodes[index_of(i + 1, j)][0], 0, 80});
        if (j + 1 < kGridZ)
          testing::road_item(b, roads[k][2], {3, 0, nodes[k][2], nodes[index_of(i, j + 1)][3], 0, 80});
      }
    // The route: W(0, 0), E(0, 0), W(1, 0), E(1, 0), ... along the first row.
    std::vector<testing::RouteEntryRecord> entries;
    const double length = 100.0 * (kGridX - 1) + 20;
    for (int i = 0; i < kGridX; ++i)
      for (std::size_t side = 0; side < 2; ++side) {
        const double x = 100.0 * i + at[side][0];
        entries.push_back({nodes[index_of(i, 0)][side], static_cast<float>(length - (x + 10))});
      }
    testing::navigation_chain(b, entries);
    truck_to_go = length - 60;
    for (const auto& n : nodes)
      for (const std::uint64_t a : n) node_set.insert(a);
    memory = b.memory();
  }
  testing::ImageBuilder b;
  std::unique_ptr<testing::FakeGameMemory> memory;
  std::vector<itinerary::ServiceStop> stops;
  std::unordered_set<std::uint64_t> node_set;
  double truck_to_go = 0;
};

// The place on the road north of junction (k, k); at k = 34 the search runs out of its 1200
// expansions before it gets there.
void plan_detour(benchmark::State& state) {
  static GridWorld w;
  const double k = static_cast<double>(state.range(0));
  w.stops = {{"truck_stop", 0x7000'0000, 100.0 * k, -100.0 * k - 30, true, true, false}};
  itinerary::RouteCache route_cache;
  itinerary::JunctionLaneCache junction_cache;
  bool planned = false;
  std::size_t steps = 0;
  w.memory->clear_reads();
  for (auto _ : state) {
    const auto detour = itinerary::plan_service_detour(
        *w.memory, testing::ImageBuilder::kModuleBase, native::compiled_eut2_build(), w.truck_to_go, {50, 0}, {1, 0},
        w.stops, true, 8000, nullptr, &route_cache, &junction_cache, 0x40);
    planned = detour.has_value();
    steps = detour ? detour->lanes.size() : 0;
    benchmark::DoNotOptimize(planned);
  }
  std::uint64_t node_reads = 0;
  for (const auto& r : w.memory->reads())
    if (w.node_set.count(r.address) != 0) ++node_reads;
  const double n = static_cast<double>(state.iterations());
  state.counters["node_reads"] = static_cast<double>(node_reads) / n;
  state.counters["planned"] = planned ? 1 : 0;
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(plan_detour)->Arg(4)->Arg(8)->Arg(34)->Unit(benchmark::kMicrosecond)->Iterations(3);

}  // namespace
