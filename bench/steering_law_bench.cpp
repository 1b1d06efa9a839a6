// The steering law per call, on paths of 1 to 32 lanes covering the same 40 m of bend, at the
// shortest (5 m, standing) and longest (19 m, 30 m/s) lookahead. A long rig, so the bend's
// lookahead shortening and the curvature ahead are walked too.
#include <benchmark/benchmark.h>

#include "gps/steering_law.hpp"
#include "support/steering_harness.hpp"

namespace {

using namespace drovara;

std::vector<native::LaneCurve> bend_path(int lanes) {
  testing::TrackBuilder b(0, 0, 0);
  const double piece = 40.0 / lanes;
  for (int i = 0; i < lanes; ++i) b.arc(120, piece / 120);
  return b.lanes();
}

void BM_SteerAlongLanes(benchmark::State& state) {
  const auto lanes = bend_path(static_cast<int>(state.range(0)));
  const double speed = state.range(1) == 5 ? 0.0 : 30.0;  // lookahead 5 m or 19 m
  gps::SteerContext context;
  context.wheelbase_m = 6.8;
  context.yaw_rate = 0.05;
  context.path_complete = true;
  const config::TuningConfig tuning;
  for (auto _ : state) {
    auto r = gps::gps_drive::steer_along_lanes(lanes, 0.0, 0.2, 0.0, 0.001f, speed, 0, context, tuning);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SteerAlongLanes)->ArgsProduct({{1, 2, 4, 8, 16, 32}, {5, 19}})->ArgNames({"lanes", "lookahead_m"});

}  // namespace
