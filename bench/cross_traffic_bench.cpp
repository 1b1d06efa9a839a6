// The junction cross-traffic check at its work limits: 90 path samples over a 45 m junction,
// 128 vehicles with 33-point predicted paths (30 crossing the junction, which costs 486 of the 512
// narrow tests, the rest far ahead; 11520 of the 12000 body-sample pairs), once as
// the bare check and once through the per-tick decision with its hold and launch estimate.
// Both must stay well under 1 ms, a twentieth of a 50 Hz tick.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "gps/cross_traffic.hpp"

namespace {

using namespace drovara;

native::LaneCurve bench_junction_lane() {
  native::LaneCurve lane;
  lane.geometry.start = {0, 0};
  lane.geometry.end = {45, 0};
  lane.geometry.start_handle = {15, 0};
  lane.geometry.end_handle = {15, 0};
  lane.geometry.height = shm::LaneHeight{0, 0, 0, 0};
  lane.length = 180;  // a length field four times the chord: 0.5 m steps, 90 samples
  lane.tag = "junction";
  lane.nav_id = 0u;
  lane.nav_class = 0u;
  return lane;
}

native::TrafficVehicle bench_car(double x, double z, double speed) {
  native::TrafficVehicle v;
  v.x = x;
  v.z = z;
  v.vz = speed;
  v.vertical_speed = 0.0;
  native::UnitFootprint b;
  b.corners = {shm::Vec2{x - 0.9, z - 2.25}, shm::Vec2{x + 0.9, z - 2.25}, shm::Vec2{x + 0.9, z + 2.25},
               shm::Vec2{x - 0.9, z + 2.25}};
  b.forward_z = 1;
  v.footprints = {b};
  std::vector<native::PredictedPoint> path;
  for (int k = 0; k < 33; ++k) {
    // A gentle curve, so every step has a turn margin.
    const double a = 0.01 * k;
    path.push_back({x + 3.0 * (1 - std::cos(a)), z + speed * 0.25 * k, std::sin(a), std::cos(a), 0.25 * k});
  }
  v.predicted_path = std::move(path);
  v.chain_complete = true;
  v.speed_known = true;
  return v;
}

struct CrossBenchWorld {
  CrossBenchWorld() {
    lanes = {bench_junction_lane()};
    std::vector<native::TrafficVehicle> cars;
    for (int i = 0; i < 30; ++i) cars.push_back(bench_car(4.0 + 1.1 * i, -40.0 - 0.5 * i, 8.0));
    for (int i = 0; i < 98; ++i) cars.push_back(bench_car(0.5 * i, 400.0, 8.0));
    traffic.status = "available";
    traffic.lane_view = native::PlayerLaneView{};
    traffic.lane_view->rig_reach = 16.5;
    traffic.vehicles = std::move(cars);
    telemetry.heading = 0.75f;
    telemetry.speed_ms = 0;
    telemetry.truck_flags = 0;
  }
  std::vector<native::LaneCurve> lanes;
  native::TrafficSnapshot traffic;
  shm::TelemetrySnapshot telemetry;
};

void cross_traffic_evaluate(benchmark::State& state) {
  const CrossBenchWorld w;
  const auto first = gps::CrossTrafficCheck::evaluate(w.traffic, w.lanes, 0.0, w.telemetry, false, 0.6, 15.0);
  if (first && first->reason == "scan_budget") state.SkipWithError("the scenario exceeds the work budget");
  for (auto _ : state) {
    auto r = gps::CrossTrafficCheck::evaluate(w.traffic, w.lanes, 0.0, w.telemetry, false, 0.6, 15.0);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(first ? gps::crossing_text(*first).substr(0, 60) : "none");
}
BENCHMARK(cross_traffic_evaluate)->Unit(benchmark::kMicrosecond);

void cross_traffic_update_per_tick(benchmark::State& state) {
  const CrossBenchWorld w;
  gps::cross_traffic::CrossingMemory memory;
  double now = 100.0;
  for (auto _ : state) {
    now += 0.02;
    auto r = gps::cross_traffic::update_crossing(memory, w.traffic, w.lanes, 0.0, w.telemetry, now, 15.0, 1.0, 0.0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(cross_traffic_update_per_tick)->Unit(benchmark::kMicrosecond);

}  // namespace
