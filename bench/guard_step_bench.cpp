// The collision guard's step on the loop thread in each of its paths (fast reuse, republishing
// an accepted scan while the next one runs, collecting a finished scan and starting the next),
// and one full scan of a large scene through the real scan thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "collision/guard_fixture.hpp"

namespace {

using namespace drovara::collision;
using namespace drovara::collision::guard;

std::shared_ptr<fixture::GatedRunner> limited_runner() {
  auto runner = std::make_shared<fixture::GatedRunner>();
  runner->answer([](GuardShared&, const ScanInputs& in) {
    ScanOutput o;
    o.record = fixture::limited_record(60, in.now);
    return o;
  });
  return runner;
}

// A guard that has accepted one scan at 100 and republished it at 100.05.
struct WarmGuard {
  std::shared_ptr<fixture::GatedRunner> runner = limited_runner();
  guard::CollisionGuard guard{GuardSwitches{}, runner};
  std::vector<drovara::native::LaneCurve> road = fixture::guard_road();
  RigTelemetryScope scope = fixture::guard_scope(10);
  WarmGuard() {
    guard.step(scope, road, 0, 100, 0);
    guard.wait_for_scan_end();
    guard.step(scope, road, 0, 100.05, 0);
    guard.wait_for_scan_end();
  }
  ~WarmGuard() { runner->set_open(true); }
};

void BM_GuardStepFastReuse(benchmark::State& state) {
  WarmGuard w;
  for (auto _ : state) benchmark::DoNotOptimize(w.guard.step(w.scope, w.road, 0, 100.1, 0));
}
BENCHMARK(BM_GuardStepFastReuse);

void BM_GuardStepRepublish(benchmark::State& state) {
  WarmGuard w;
  w.runner->set_open(false);
  w.guard.step(w.scope, w.road, 0, 100.2, 0);  // collects, and the next scan stays pending
  // Steps 0.15 s apart either way: never a fast reuse, the accepted scan always young enough.
  const double times[] = {100.35, 100.2};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(w.guard.step(w.scope, w.road, 0, times[i++ & 1], 0));
}
BENCHMARK(BM_GuardStepRepublish);

void BM_GuardStepCollectAndStart(benchmark::State& state) {
  WarmGuard w;
  double now = 100.05;
  for (auto _ : state) {
    state.PauseTiming();
    w.guard.wait_for_scan_end();
    now += 0.2;
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.guard.step(w.scope, w.road, 0, now, 0));
  }
  w.guard.wait_for_scan_end();
}
BENCHMARK(BM_GuardStepCollectAndStart);

// The tractor and a 120 000-triangle ground mesh under the whole path, each scan's scene.
class LargeSceneSource final : public SceneSource {
 public:
  LargeSceneSource() {
    auto ground = scenes::mesh_entry("ground", scenes::grid_mesh(120000, {-120, -0.6, -240}));
    ground.world_bounds->max.y = 0.5;
    scene_ = fixture::paired_scene({ground}, 0);
  }
  drovara::util::Result<ScanCapture> capture_for_scan(SceneReaderContext&, const RigTelemetryScope&,
                                                      double now) const override {
    const path::fixture::Rig rig = path::fixture::tractor(10, false);
    ScanCapture c;
    c.rig_bodies = rig.bodies;
    c.metadata = rig.metadata;
    c.scene = scene_;
    c.scene.observed_at = now;
    return c;
  }
  drovara::util::Result<capture::SceneSnapshot> capture_scene_only(SceneReaderContext&, const RigTelemetryScope&,
                                                                   double) const override {
    return scene_;
  }

 private:
  capture::SceneSnapshot scene_;
};

void BM_GuardFullScanLargeScene(benchmark::State& state) {
  auto source = std::make_shared<LargeSceneSource>();
  guard::CollisionGuard guard(GuardSwitches{}, std::make_shared<GameScanRunner>(source, drovara::platform::system_clock()));
  const auto road = fixture::guard_road();
  const RigTelemetryScope scope = fixture::guard_scope(10);
  double now = 100;
  for (auto _ : state) {
    guard.step(scope, road, 0, now, 0);  // starts the scan (and collects the previous one)
    guard.wait_for_scan_end();
    now += 0.2;
  }
  state.counters["last_scan_ms"] = guard.state().stats.last_scan_ms;
}
BENCHMARK(BM_GuardFullScanLargeScene)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
