// The curve caps per call over 600 m of winding road (30 m arcs turning left and right), at the
// shortest horizon (100 m, 10 m/s) and the longest (500 m, 30 m/s).
#include <benchmark/benchmark.h>

#include "gps/curve_caps.hpp"
#include "support/steering_harness.hpp"

namespace {

using namespace drovara;

std::vector<native::LaneCurve> winding_road() {
  testing::TrackBuilder b(0, 0, 0);
  for (int i = 0; i < 20; ++i) b.arc(150, (i % 2 ? -30.0 : 30.0) / 150);
  return b.lanes();
}

double horizon_speed(const benchmark::State& state) { return state.range(0) == 100 ? 10.0 : 30.0; }

void BM_CurveSpeedCap(benchmark::State& state) {
  const auto lanes = winding_road();
  const double v = horizon_speed(state);
  for (auto _ : state) {
    double cap = gps::gps_drive::curve_speed_cap(lanes, 0.0, v, 2.0, 16.5, false, 0, false, 1.5, 2.0);
    benchmark::DoNotOptimize(cap);
  }
}
BENCHMARK(BM_CurveSpeedCap)->Arg(100)->Arg(500)->ArgName("horizon_m");

void BM_LaneCurvatureCap(benchmark::State& state) {
  const auto lanes = winding_road();
  const double v = horizon_speed(state);
  for (auto _ : state) {
    double cap = gps::gps_drive::lane_curvature_cap(lanes, 0.0, v, 16.5, 2.0, 2.5, 1.5, 2.0);
    benchmark::DoNotOptimize(cap);
  }
}
BENCHMARK(BM_LaneCurvatureCap)->Arg(100)->Arg(500)->ArgName("horizon_m");

}  // namespace
