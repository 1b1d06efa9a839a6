// The rig sweep's hot paths: the swept box against a triangle at 10 % and 50 % hit rates, path
// sampling over 500 m, the sweep at 46.5 m/s with five units and in a case that halves its steps,
// and road support at its 4096-triangle, 16-wheel budget.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "collision/geometry_samples.hpp"
#include "collision_bench_scene.hpp"
#include "collision/obstacles/contact_kernels.hpp"
#include "collision/path/rig_sweep.hpp"
#include "collision/rig_fixture.hpp"
#include "collision/support/road_support.hpp"

namespace {

using namespace drovara::collision;
using math::SweptBox;
using math::Triangle;
using math::Vec3;

// Runs the collision path from its smallest step to its largest: one box against one triangle,
// sampling a road, sweeping a whole rig, and sorting road triangles by the support they give. Each
// benchmark builds its scene before the timed loop and reuses it unchanged. The sweeps and the
// support check report an error when the result is not usable, so a quick failure cannot pass for
// a good time.
void BM_SweptBoxTriangleContact(benchmark::State& state) {
  const std::vector<drovara::bench::ContactPair> pairs = drovara::bench::contact_pairs(static_cast<int>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index and relies on contact_pairs returning exactly 1024 entries, a power
    // of two.
    const drovara::bench::ContactPair& p = pairs[i++ & 1023];
    benchmark::DoNotOptimize(obstacles::swept_box_triangle_contact(p.triangle, p.box, false));
  }
}
// The real shares are 103 and 513 of 1024 pairs: each full hundred holds exactly 10 or 50 hits,
// and the last 24 add 3 or 13.
BENCHMARK(BM_SweptBoxTriangleContact)->Arg(10)->Arg(50)->Unit(benchmark::kNanosecond);

void BM_SampleSelectedPath(benchmark::State& state) {
  const auto road = path::fixture::arc_road(400, 520, true);
  for (auto _ : state) {
    auto sampled = path::sample_selected_path(road, 0, 500, 0);
    benchmark::DoNotOptimize(sampled);
  }
}
BENCHMARK(BM_SampleSelectedPath)->Unit(benchmark::kMicrosecond);

void BM_SweepRigFiveUnits(benchmark::State& state) {
  const auto road = path::fixture::arc_road(300, 520, false);
  const path::fixture::Rig rig = path::fixture::five_unit_rig(46.5);
  for (auto _ : state) {
    auto swept = path::fixture::sweep(road, rig);
    if (!swept) state.SkipWithError("sweep failed");
    benchmark::DoNotOptimize(swept);
  }
}
BENCHMARK(BM_SweepRigFiveUnits)->Unit(benchmark::kMillisecond);

// A short trailer standing across the tractor: the first steps halve down to a few centimetres.
void BM_SweepRigHalving(benchmark::State& state) {
  const auto road = path::fixture::straight_road(200);
  path::fixture::Rig rig = path::fixture::tractor(10, true);
  rig.metadata.units[1].hook_position = {0, 1.2, -0.5};
  rig.metadata.units[1].wheel_positions = {{-0.8, 0.5, 0.5}, {0.8, 0.5, 0.5}};
  // Must match the number of wheel positions set above.
  rig.metadata.units[1].wheel_count = 2;
  rig.bodies[1].bounds_min = {-1, 0.4, -1};
  rig.bodies[1].bounds_max = {1, 2, 1};
  rig.bodies[1].rotation = path::yaw_pitch_rotation(std::numbers::pi / 2, 0);
  // Places the trailer so that its turned hook lands on the tractor's hook. The rotation has to be
  // set first, and the offset repeats the hook_position given above, so change both together.
  rig.bodies[1].position = Vec3{0, 1.2, path::fixture::kTractorHookZ} - path::rotate(rig.bodies[1].rotation, {0, 1.2, -0.5});
  for (auto _ : state) {
    auto swept = path::fixture::sweep(road, rig);
    if (!swept) state.SkipWithError("sweep failed");
    benchmark::DoNotOptimize(swept);
  }
}
BENCHMARK(BM_SweepRigHalving)->Unit(benchmark::kMillisecond);

math::PreparedTriangle bench_prepared(Vec3 a, Vec3 b, Vec3 c) {
  // The cross product is left unscaled; its length is twice the triangle's area, about 0.25 for
  // half a 0.5 m cell.
  math::PreparedTriangle t{{}, a, b, c, math::cross(b - a, c - a)};
  t.bounds = math::samples::bounds_of({a, b, c});
  return t;
}

// A rolling road of 4096 triangles in 0.5 m cells under a trailer with 16 wheels.
void BM_ClassifyRoadSupport(benchmark::State& state) {
  std::vector<math::PreparedTriangle> road;
  const auto h = [](double x, double z) { return 0.2 + 0.02 * std::sin(0.7 * x) * std::cos(0.5 * z); };
  // 32 x 64 cells with two triangles each give 4096, covering x from -8 to 8 and z from -16 to 16.
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 64; ++j) {
      const double x = -8 + 0.5 * i, z = -16 + 0.5 * j;
      const Vec3 p00{x, h(x, z), z}, p10{x + 0.5, h(x + 0.5, z), z}, p01{x, h(x, z + 0.5), z + 0.5};
      const Vec3 p11{x + 0.5, h(x + 0.5, z + 0.5), z + 0.5};
      road.push_back(bench_prepared(p00, p10, p11));
      road.push_back(bench_prepared(p00, p11, p01));
    }
  }
  std::vector<Vec3> wheels;
  for (int k = 0; k < 8; ++k) {
    wheels.push_back({-1, 0.6, -6 + 1.5 * k});
    wheels.push_back({1, 0.6, -6 + 1.5 * k});
  }
  // Both boxes end at 3.6 m, but this one starts at 0.05 m and the body at 0.4 m. With the road
  // between 0.18 and 0.22 m, this box cuts into the surface while the body stays clear of it.
  const SweptBox ground{{0, 1.825, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1.3, 1.775, 7, {0, 0, -1}};
  const SweptBox body{{0, 2.0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1.3, 1.6, 7, {0, 0, -1}};
  for (auto _ : state) {
    auto support = support::classify_road_support(road, wheels, ground, body);
    // The result must hold one entry per road triangle.
    if (!support || support->size() != road.size()) state.SkipWithError("unexpected support");
    benchmark::DoNotOptimize(support);
  }
}
BENCHMARK(BM_ClassifyRoadSupport)->Unit(benchmark::kMicrosecond);

}  // namespace
