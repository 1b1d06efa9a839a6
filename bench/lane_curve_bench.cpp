// Lane-curve evaluation and the nearest-parameter search, per call.
#include <benchmark/benchmark.h>

#include "shm/lane_curve.hpp"

namespace {

using namespace drovara::shm;

// Both benchmarks share this one fixed bend and shift their input a little each iteration, so the
// timing averages over a stretch of curve.
LaneCurve bend() {
  LaneCurve c;
  c.start = {0, 0};
  c.end = {40, 25};
  c.start_handle = {15, 0};
  c.end_handle = {5, 12};
  c.lateral_offset = 1.75;
  c.offset_change = 0.5;
  return c;
}

void BM_LaneCurvePoint(benchmark::State& state) {
  const LaneCurve c = bend();
  double t = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lane_curve_point(c, t, 0.0));
    // The reset comes only after t has passed 1, so each sweep also evaluates one point slightly
    // beyond 1.
    t = t > 1.0 ? 0.0 : t + 0.001;
  }
}
BENCHMARK(BM_LaneCurvePoint);

void BM_LaneCurveNearestParam(benchmark::State& state) {
  const LaneCurve c = bend();
  double x = 10.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lane_curve_nearest_param(c, x, 8.0));
    // About 2000 queries per sweep, from 10 to just past 30.
    x = x > 30.0 ? 10.0 : x + 0.01;
  }
}
BENCHMARK(BM_LaneCurveNearestParam);

}  // namespace
