// Collision geometry: mesh preparation by size, the swept-box candidate filter per query, and
// sphere and capsule triangulation per shape.
#include <benchmark/benchmark.h>

#include "collision/math/prepared_mesh.hpp"
#include "collision/math/triangulation.hpp"
#include "collision_bench_scene.hpp"

namespace {

using namespace drovara::collision::math;
using drovara::bench::sweep_bounds;
using drovara::bench::terrain_mesh;
using drovara::bench::truck_boxes;

// Times mesh work in separate stages: building the prepared mesh, then querying it with
// truck-sized boxes. The query benchmarks build their mesh and 256 boxes before the timed loop, so
// only the query and the bounds of its box are measured. Rounded shapes need no mesh and are timed
// from a fixed pose.
void BM_PrepareMesh(benchmark::State& state) {
  const std::vector<Triangle> tris = terrain_mesh(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto mesh = prepare_mesh(tris);
    benchmark::DoNotOptimize(mesh);
  }
  // terrain_mesh stops at exactly the requested count, so the argument is the true size: for 10000
  // the side is 71 cells, room for 10082 triangles, and the last 82 are left out.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PrepareMesh)->Arg(10000)->Arg(150000)->Arg(400000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_SweptBoxCandidates(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const PreparedMesh mesh = *prepare_mesh(terrain_mesh(n));
  const std::vector<SweptBox> boxes = truck_boxes(n, 256);
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const SweptBox& box = boxes[i++ % boxes.size()];
    const auto candidates = swept_box_candidates(mesh, sweep_bounds(box), box);
    found += candidates.size();
    benchmark::DoNotOptimize(candidates.data());
  }
  // kAvgIterations divides the total by the iterations, so the counter reads as mean candidates
  // per query.
  state.counters["candidates"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SweptBoxCandidates)->Arg(256)->Arg(10000)->Arg(150000)->Arg(400000)->Unit(benchmark::kMicrosecond);

void BM_BvhQueryTriangles(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const PreparedMesh mesh = *prepare_mesh(terrain_mesh(n));
  const std::vector<SweptBox> boxes = truck_boxes(n, 256);
  std::vector<TriangleHit> hits;
  std::size_t i = 0;
  for (auto _ : state) {
    // clear keeps the capacity, so later queries can reuse the storage.
    hits.clear();
    bvh_query_triangles(mesh, sweep_bounds(boxes[i++ % boxes.size()]), hits);
    benchmark::DoNotOptimize(hits.data());
  }
}
BENCHMARK(BM_BvhQueryTriangles)->Arg(10000)->Arg(400000)->Unit(benchmark::kMicrosecond);

// A sphere is the half height 0: 320 triangles; a capsule adds 48.
void BM_RoundedShapeTriangles(benchmark::State& state, double half_height) {
  // The first four numbers form a unit quaternion: 0.01 + 0.04 + 0.09 + 0.86 = 1.
  const CollisionPose pose{0.1, 0.2, 0.3, 0.9273618495495704, {100, 2, -40}};
  for (auto _ : state) {
    auto tris = rounded_shape_triangles(pose, 0.5, half_height);
    benchmark::DoNotOptimize(tris);
  }
}
BENCHMARK_CAPTURE(BM_RoundedShapeTriangles, sphere, 0.0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RoundedShapeTriangles, capsule, 1.5)->Unit(benchmark::kMicrosecond);

}  // namespace
