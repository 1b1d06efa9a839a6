// The GPS route reader on a 100,000-entry route and the player's lane among 512 proxies, with the
// fake game memory charging 2 us of virtual time per read (about what a read of the game costs),
// counted in reads and virtual microseconds per call; tick_share is the part of a 20 ms (50 Hz)
// control tick that the reads would take.
#include <benchmark/benchmark.h>

#include <chrono>

#include "native/gps_route.hpp"
#include "native/itinerary_player_lane.hpp"
#include "support/route_image.hpp"
#include "support/traffic_image.hpp"
#include "support/virtual_clock.hpp"

namespace {

using namespace drovara;
using namespace std::chrono_literals;

constexpr std::size_t kEntries = 100000;
constexpr double kSpacing = 8;           // m between route nodes
constexpr std::size_t kTruckEntry = 60000;

struct RouteWorld {
  RouteWorld() {
    b.pe_header(native::compiled_eut2_build());
    route = testing::straight_route(b, kEntries, kSpacing);
    memory = b.memory();
    memory->charge_reads(clock, 2us);
  }
  testing::ImageBuilder b;
  testing::StraightRoute route;
  std::unique_ptr<testing::FakeGameMemory> memory;
  testing::VirtualClock clock;
};

RouteWorld& route_world() {
  static RouteWorld w;
  return w;
}

void count_reads(benchmark::State& state, const testing::FakeGameMemory& memory, std::uint64_t reads_before,
                 std::chrono::nanoseconds charged) {
  const double n = static_cast<double>(state.iterations());
  const double us = std::chrono::duration<double, std::micro>(charged).count() / n;
  state.counters["reads"] = static_cast<double>(memory.read_count() - reads_before) / n;
  state.counters["virtual_us"] = us;
  state.counters["tick_share"] = us / 20000.0;
}

enum class RouteRead { Copy, Cached, FullScan };

void gps_route(benchmark::State& state, RouteRead kind) {
  RouteWorld& w = route_world();
  const double to_go = kSpacing * static_cast<double>(kEntries - 1 - kTruckEntry);
  // The full scan: a probe 300 m beside the route's last node, far from the binary search's place.
  const shm::Vec2 probe = kind == RouteRead::FullScan ? shm::Vec2{300, -kSpacing * (kEntries - 1)}
                                                      : shm::Vec2{0, -kSpacing * kTruckEntry};
  native::itinerary::RouteCache cache;
  if (kind == RouteRead::Cached) {
    (void)native::itinerary::read_gps_route(*w.memory, w.b.module_base(), native::compiled_eut2_build(), to_go, 500,
                                            probe, &cache);
  }
  const std::uint64_t reads_before = w.memory->read_count();
  const auto time_before = w.clock.steady_now();
  for (auto _ : state) {
    if (kind == RouteRead::Copy) cache.valid = false;
    benchmark::DoNotOptimize(native::itinerary::read_gps_route(
        *w.memory, w.b.module_base(), native::compiled_eut2_build(), to_go, 500, probe,
        kind == RouteRead::FullScan ? nullptr : &cache));
  }
  count_reads(state, *w.memory, reads_before, w.clock.steady_now() - time_before);
}

void BM_GpsRouteFirstRead(benchmark::State& state) { gps_route(state, RouteRead::Copy); }
BENCHMARK(BM_GpsRouteFirstRead);
void BM_GpsRouteCachedRead(benchmark::State& state) { gps_route(state, RouteRead::Cached); }
BENCHMARK(BM_GpsRouteCachedRead);
void BM_GpsRouteFullScanUncached(benchmark::State& state) { gps_route(state, RouteRead::FullScan); }
BENCHMARK(BM_GpsRouteFullScanUncached);

void BM_ReadPlayerLane512(benchmark::State& state) {
  const native::GameBuild& build = native::compiled_eut2_build();
  testing::ImageBuilder b;
  b.pe_header(build);
  std::vector<std::uint64_t> proxies;
  for (int i = 0; i < 512; ++i) {
    testing::VehicleRecord r;
    r.x = 10.0 + 4.0 * i;  // the player's proxy is the last one
    r.z = -20;
    r.lane = testing::game_lane(b, build, 100);
    testing::set_straight_lane(r, r.x, 0, 30, 0, -100);
    if (i == 511) r.x = 0.5;
    proxies.push_back(testing::vehicle_proxy(b, build, r));
  }
  testing::traffic_registry(b, proxies);
  auto memory = b.memory();
  testing::VirtualClock clock;
  memory->charge_reads(clock, 2us);
  const std::uint64_t reads_before = memory->read_count();
  const auto time_before = clock.steady_now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(native::itinerary::read_player_lane(*memory, b.module_base(), build, 0, 0, -20));
  }
  count_reads(state, *memory, reads_before, clock.steady_now() - time_before);
}
BENCHMARK(BM_ReadPlayerLane512);

}  // namespace
