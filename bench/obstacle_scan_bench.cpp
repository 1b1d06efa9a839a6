// The obstacle scan over three scenes, each with a cold cache (every shape prepared in the scan),
// a warm one (the cache of the previous scan of the same scene) and a fresh one: a highway at 25 m/s, an
// urban junction at 8 m/s with a prop on the path, and the worst case at the scan's budgets;
// besides them a scene over the triangle allowance, refused before any work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "scan_bench_scenes.hpp"

namespace {

using namespace drovara::collision;
using namespace drovara::bench;

obstacles::ScanOptions bench_options() { return {std::nullopt, true, true}; }

// How the scan meets the shape cache: warm (the cache of the previous scan of the same scene);
// cold (the guard's cache after a scene change: no prepared shape left, its working memory
// kept, as every cold scan of a running controller finds it); fresh (a cache made for the scan:
// the first scan of a process).
// The argument "cache" names it: 0 cold, 1 warm, 2 fresh.
enum class CacheState { Cold = 0, Warm = 1, Fresh = 2 };

void run_scan(benchmark::State& state, const ScanCase& c, CacheState how) {
  obstacles::ShapeCache cache;
  const double now = c.scene.observed_at + 0.1;
  obstacles::scan_path(cache, c.scene, c.sweep, c.scope, now, bench_options());
  for (auto _ : state) {
    if (how != CacheState::Warm) {
      state.PauseTiming();
      if (how == CacheState::Fresh) {
        cache = obstacles::ShapeCache{};
      } else {
        cache.reset_for_scene({"another game", 0, 0});
      }
      state.ResumeTiming();
    }
    const CollisionVerdict v = obstacles::scan_path(cache, c.scene, c.sweep, c.scope, now, bench_options());
    if (!c.expected(v)) {
      state.SkipWithError(("unexpected verdict: " + std::string(scan_outcome_name(v.outcome)) + " " + v.object_id.value_or("") + " " + v.reason).c_str());
    }
    benchmark::DoNotOptimize(v);
  }
}

void BM_ScanHighway(benchmark::State& state) {
  static const ScanCase c = highway();
  run_scan(state, c, static_cast<CacheState>(state.range(0)));
}
BENCHMARK(BM_ScanHighway)->ArgName("cache")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ScanUrbanJunction(benchmark::State& state) {
  static const ScanCase c = junction();
  run_scan(state, c, static_cast<CacheState>(state.range(0)));
}
BENCHMARK(BM_ScanUrbanJunction)->ArgName("cache")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ScanWorstCase(benchmark::State& state) {
  static const ScanCase c = worst_case();
  run_scan(state, c, static_cast<CacheState>(state.range(0)));
}
BENCHMARK(BM_ScanWorstCase)->ArgName("cache")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ScanOverTheTriangleAllowance(benchmark::State& state) {
  static ScanCase c = [] {
    ScanCase w = worst_case(1000);
    w.expected = [](const CollisionVerdict& v) { return v.reason == "collision scan budget"; };
    return w;
  }();
  run_scan(state, c, CacheState::Fresh);
}
BENCHMARK(BM_ScanOverTheTriangleAllowance)->Unit(benchmark::kMicrosecond);

}  // namespace
