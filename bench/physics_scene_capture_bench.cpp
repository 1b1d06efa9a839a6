// A whole physics scene capture on the fake game memory: one scene of static actors with 64 to
// 4096 box shapes, cold (a new scene cache each capture) and warm (the cache kept), and the
// capture at its budgets: 4096 shapes of which six are triangle meshes of 180,000 vertices and
// 40,000 triangles (15.8 MB of mesh data, 240,000 triangles). Counters: reads per capture, bytes
// read per capture, and the bytes the walk records for the final re-check.
#include <benchmark/benchmark.h>

#include <memory>

#include "native/physics_capture.hpp"
#include "native/scene_walk.hpp"
#include "support/image_builder.hpp"
#include "support/physics_image.hpp"

namespace {

using namespace drovara;

constexpr std::size_t kShapesPerActor = 1024;

struct CaptureWorld {
  testing::ImageBuilder b;
  native::PhysicsBuildData data;
  std::unique_ptr<testing::FakeGameMemory> memory;
  native::GameBuild build;
  std::uint64_t recorded_bytes = 0;
};

std::unique_ptr<CaptureWorld> capture_world(std::int64_t shapes, int meshes) {
  auto w = std::make_unique<CaptureWorld>();
  auto& b = w->b;
  w->data = testing::write_capture_identity(b);
  testing::actor_flag_table(b);
  const auto scene = testing::physics_scene(b, {{512, 0, 512}, {1, 2}});
  // The image joins touching writes into one region, so the large meshes come after the many
  // small records: otherwise every later write would copy them.
  std::vector<std::uint64_t> shape_list;
  for (std::int64_t i = meshes; i < shapes; ++i) {
    testing::ShapeSpec box;
    box.values = {1, 2, 3};
    box.local.position = {float(i % 64) * 4, 0, float(i / 64) * 4};
    shape_list.push_back(testing::scene_shape(b, box));
  }
  for (int m = 0; m < meshes; ++m) {
    std::vector<testing::MeshVertex> vertices(180'000);
    for (std::size_t i = 0; i < vertices.size(); ++i) vertices[i] = {float(i % 600), float(m), float(i / 600)};
    std::vector<std::array<std::uint32_t, 3>> triangles(40'000);
    for (std::uint32_t t = 0; t < triangles.size(); ++t) triangles[t] = {t * 4, t * 4 + 1, t * 4 + 600};
    testing::ShapeSpec mesh;
    mesh.geometry_type = 5;
    mesh.mesh = testing::write_triangle_mesh(b, vertices, triangles).address;
    shape_list.push_back(testing::scene_shape(b, mesh));
  }
  std::vector<std::uint64_t> actors;
  for (std::size_t first = 0; first < shape_list.size(); first += kShapesPerActor) {
    testing::ActorSpec actor;
    actor.shapes.assign(shape_list.begin() + static_cast<std::ptrdiff_t>(first),
                        shape_list.begin() + static_cast<std::ptrdiff_t>(std::min(first + kShapesPerActor,
                                                                                  shape_list.size())));
    actors.push_back(testing::rigid_actor(b, actor));
  }
  testing::scene_actors(b, scene.scene, actors);
  testing::physics_singleton(b, {scene.scene});
  testing::physics_registry(b, {}, {});
  w->memory = b.memory();
  w->build = testing::eut2_build_with(w->data);

  // What the walk records, measured once.
  native::scene::PhysicsSceneEntry entry;
  entry.scene_address = scene.scene;
  entry.origin_address = scene.origin;
  native::scene::NativeMeshCache mesh_cache;
  native::scene::WorldTriangleCache triangle_cache;
  native::scene::GeometryBudget budget;
  native::scene::DependencyList deps;
  native::scene::PhysicsSceneCapture result;
  (void)native::scene::walk_physics_scenes(*w->memory, b.module_base(), {entry}, {}, true, mesh_cache,
                                           triangle_cache, budget, &deps, result);
  for (const auto& d : deps) w->recorded_bytes += d.bytes.size();
  return w;
}

void run_capture(benchmark::State& state, int meshes, bool warm) {
  auto w = capture_world(state.range(0), meshes);
  const native::scene::SceneCaptureScope scope{"eut2", 1, 1, 0.0, 0.0, 0.0};
  auto cache = std::make_unique<native::scene::SceneCache>(true);
  if (warm) (void)native::scene::capture_physics_scene(*cache, *w->memory, w->b.module_base(), w->build, scope, {});
  std::uint64_t reads = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      cache = std::make_unique<native::scene::SceneCache>(true);
      state.ResumeTiming();
    }
    w->memory->clear_reads();
    const auto c = native::scene::capture_physics_scene(*cache, *w->memory, w->b.module_base(), w->build, scope, {});
    if (c.status != "available") state.SkipWithError(c.messages.empty() ? "no capture" : c.messages.back().c_str());
    benchmark::DoNotOptimize(c);
    reads = w->memory->read_count();
    bytes = 0;
    for (const auto& r : w->memory->reads()) bytes += r.len;
  }
  state.counters["reads"] = static_cast<double>(reads);
  state.counters["read_bytes"] = static_cast<double>(bytes);
  state.counters["recorded_bytes"] = static_cast<double>(w->recorded_bytes);
}

void BM_SceneCaptureCold(benchmark::State& state) { run_capture(state, 0, false); }
void BM_SceneCaptureWarm(benchmark::State& state) { run_capture(state, 0, true); }
void BM_SceneCaptureAtBudgetsCold(benchmark::State& state) { run_capture(state, 6, false); }
void BM_SceneCaptureAtBudgetsWarm(benchmark::State& state) { run_capture(state, 6, true); }
BENCHMARK(BM_SceneCaptureCold)->RangeMultiplier(4)->Range(64, 4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneCaptureWarm)->RangeMultiplier(4)->Range(64, 4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneCaptureAtBudgetsCold)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneCaptureAtBudgetsWarm)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
