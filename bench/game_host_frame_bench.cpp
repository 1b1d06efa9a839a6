// The stand-in game's own work per frame as its traffic grows (10, 100, 1000 vehicles on a
// three-lane road with bends): moving the traffic, cycling the lights and following the truck
// (the record writes of the frame), the route's distance to go, and the contact test of the
// truck's two bodies against every vehicle and obstacle. A 60 Hz frame has 16.7 ms; the plug-in's
// own share of a frame is not in here.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "contacts.hpp"
#include "scenario.hpp"
#include "scenario_world.hpp"

namespace {

using namespace drovara;

std::string busy_road(int vehicles) {
  std::string traffic;
  for (int i = 0; i < vehicles; ++i) {
    traffic += fmt::format(R"({}{{"id": "v{}", "place": {{"on": "road", "lane": {}, "along": {}}},
                              "profile": [{{"time": 0, "speed_kmh": {}}}, {{"time": 30, "speed_kmh": {}}}]}})",
                           i == 0 ? "" : ",", i, i % 3, 50 + (i * 4.7), 60 + i % 40, 40 + i % 50);
  }
  std::string lights;
  for (int i = 0; i < 20; ++i) {
    lights += fmt::format(R"({}{{"id": "l{}", "place": {{"on": "road", "lane": {}, "along": {}}}, "green": 10, "yellow": 2, "red": 8}})",
                          i == 0 ? "" : ",", i, i % 3, 300 + 250 * i);
  }
  return fmt::format(R"({{"schema": 1, "name": "busy",
    "roads": [{{"id": "road", "lanes": 3, "start": {{"x": 0, "z": 0, "heading_deg": 0}},
               "pieces": [{{"straight": 1500}}, {{"arc": {{"radius": 800, "angle_deg": 40}}}}, {{"straight": 2000}},
                          {{"arc": {{"radius": 600, "angle_deg": -60}}}}, {{"straight": 3000}}]}}],
    "route": ["road"], "traffic": [{}], "lights": [{}],
    "obstacles": [{{"kind": "guard_rail", "x": 6.4, "z": -750, "size": [0.3, 0.8, 1500]}},
                  {{"kind": "box", "x": -9, "z": -400, "size": [2, 2, 2]}}],
    "truck": {{"place": {{"on": "road", "lane": 2, "along": 20}}, "trailer_length": 8}}}})",
                     traffic, lights);
}

void BM_HostFrame(benchmark::State& state) {
  const auto scenario = tools::parse_scenario(busy_road(static_cast<int>(state.range(0))));
  if (!scenario) {
    state.SkipWithError(scenario.error().message.c_str());
    return;
  }
  tools::ScenarioWorld world(*scenario);
  tools::ContactCounter contacts;
  const tools::ScenarioPose start = world.truck_start();
  tools::WorldTruck truck{start.x, start.z, start.heading, start.heading};
  constexpr double kDt = 1.0 / 60.0;
  double time = 0;
  std::size_t writes = 0;
  for (auto _ : state) {
    time += kDt;
    truck.z -= 20 * kDt;  // the truck drives on at 72 km/h down the first straight
    const auto frame = world.frame(time, kDt, truck);
    writes += frame.size();
    benchmark::DoNotOptimize(world.remaining_from(truck.x, truck.z));
    benchmark::DoNotOptimize(contacts.update(world.truck_boxes(truck), world.obstacle_boxes()));
  }
  state.counters["writes_per_frame"] =
      benchmark::Counter(static_cast<double>(writes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HostFrame)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
