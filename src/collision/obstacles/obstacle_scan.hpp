#pragma once
// The obstacle scan: whether the rig's swept path ahead touches anything in the physics scene,
// within a deadline. Always a verdict: clear, blocked at a distance, clear only up to a distance,
// or unavailable with the reason.

#include <cstdint>
#include <optional>

#include "collision/obstacles/obstacle_shapes.hpp"
#include "collision/path/rig_sweep.hpp"
#include "collision/verdict.hpp"
#include "platform/clock.hpp"

namespace drovara::collision::obstacles {

inline constexpr std::size_t kMaxSceneEntries = 4096;
inline constexpr std::size_t kMaxScanSteps = 2048;
inline constexpr double kMaxSceneAgeS = 0.5;
// The scene read's own allowance; a scene carrying more triangles is refused before any work.
inline constexpr std::uint64_t kMaxSceneTriangles = 250000;
// What one scan may build itself (cache hits not counted) before it gives up.
inline constexpr std::uint64_t kMaxScanPreparedTriangles = 500000;

struct ScanOptions {
  std::optional<platform::Clock::SteadyTime> deadline;  // on `clock`
  bool diagnostics = false;
  bool use_scene_bounds = false;
  const platform::Clock* clock = &platform::system_clock();
};

// sqrt(max(0, d - 1 - 0.35 v) 5) m/s, v clamped at 0.
double braking_cap(double distance_m, double speed_ms);

// `now` is the loop time (s) of the observation, on the clock of the scene's observed_at. The
// caller holds the cache's lock for the whole scan.
CollisionVerdict scan_path(ShapeCache& cache, const SceneSnapshot& scene, const path::SweptPath& sweep,
                           const path::SweepScope& scope, double now, const ScanOptions& options);

}  // namespace drovara::collision::obstacles
