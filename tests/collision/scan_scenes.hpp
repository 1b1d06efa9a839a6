#pragma once
// Scenes for the obstacle scan, shared by its tests and its benchmark: scene entries as the scene
// capture converts them, the scene around them, and straight sweeps of up to five units along -z.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "collision/capture/scene_snapshot.hpp"
#include "collision/math/geometry.hpp"
#include "collision/path/rig_sweep.hpp"
#include "platform/clock.hpp"

namespace drovara::collision::scenes {

using math::Aabb;
using math::Triangle;
using math::Vec3;

using capture::SceneObstacleEntry;
using capture::SceneSnapshot;

inline constexpr char kScanGame[] = "eut2";
inline constexpr std::uint32_t kScanProcess = 4242;
inline constexpr std::uint64_t kScanSession = 77;

inline math::CollisionPose yaw_pose(Vec3 at, double yaw = 0) {
  return {0, std::sin(yaw / 2), 0, std::cos(yaw / 2), at};
}

// Bounds of a box of half extents h yawed about y.
inline Aabb yawed_box_bounds(Vec3 c, Vec3 h, double yaw) {
  const double ex = std::abs(std::cos(yaw)) * h.x + std::abs(std::sin(yaw)) * h.z;
  const double ez = std::abs(std::sin(yaw)) * h.x + std::abs(std::cos(yaw)) * h.z;
  return {{c.x - ex, c.y - h.y, c.z - ez}, {c.x + ex, c.y + h.y, c.z + ez}};
}

inline SceneObstacleEntry box_entry(std::string id, Vec3 centre, Vec3 half, std::uint32_t actor_kind = 7,
                                    double yaw = 0) {
  SceneObstacleEntry e;
  e.identity = std::move(id);
  e.shape_kind = "box";
  e.pose = yaw_pose(centre, yaw);
  e.half_extents = half;
  e.world_bounds = yawed_box_bounds(centre, half, yaw);
  e.actor_kind = actor_kind;
  e.verified = 1;
  e.participates = 1;
  return e;
}

inline SceneObstacleEntry sphere_entry(std::string id, Vec3 centre, double radius, std::uint32_t actor_kind = 7) {
  SceneObstacleEntry e;
  e.identity = std::move(id);
  e.shape_kind = "sphere";
  e.pose = yaw_pose(centre);
  e.radius = radius;
  e.world_bounds = Aabb{{centre.x - radius, centre.y - radius, centre.z - radius},
                        {centre.x + radius, centre.y + radius, centre.z + radius}};
  e.actor_kind = actor_kind;
  e.verified = 1;
  e.participates = 1;
  return e;
}

inline Aabb triangles_bounds(const std::vector<Triangle>& triangles) {
  Aabb b{{1e300, 1e300, 1e300}, {-1e300, -1e300, -1e300}};
  for (const Triangle& t : triangles) {
    for (const Vec3& p : {t.a, t.b, t.c}) {
      b.min = {std::min(b.min.x, p.x), std::min(b.min.y, p.y), std::min(b.min.z, p.z)};
      b.max = {std::max(b.max.x, p.x), std::max(b.max.y, p.y), std::max(b.max.z, p.z)};
    }
  }
  return b;
}

// A triangle list with a descriptor, so its prepared mesh is cached.
inline SceneObstacleEntry mesh_entry(std::string id, std::vector<Triangle> triangles, std::uint32_t actor_kind = 7,
                                     bool convex = false) {
  SceneObstacleEntry e;
  e.identity = id;
  e.shape_kind = "triangles";
  e.world_bounds = triangles_bounds(triangles);
  e.source_descriptor = "[\"" + id + "\"," + std::to_string(triangles.size()) + "]";
  e.triangles = std::move(triangles);
  e.actor_kind = actor_kind;
  e.shape_class = convex ? 1 : 0;
  e.verified = 1;
  e.participates = 1;
  return e;
}

// About n triangles of a gently rolling grid (1 m cells, two triangles each) from `origin` along
// +x and +z, heights within 0.3 m of origin.y.
inline std::vector<Triangle> grid_mesh(std::size_t n, Vec3 origin) {
  const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n) / 2)));
  const auto h = [&](double x, double z) { return origin.y + 0.3 * std::sin(0.13 * x) * std::cos(0.09 * z); };
  std::vector<Triangle> out;
  out.reserve(n);
  for (std::size_t i = 0; i < side && out.size() < n; ++i) {
    for (std::size_t j = 0; j < side && out.size() < n; ++j) {
      const double x = origin.x + static_cast<double>(i), z = origin.z + static_cast<double>(j);
      const Vec3 p00{x, h(x, z), z}, p10{x + 1, h(x + 1, z), z};
      const Vec3 p01{x, h(x, z + 1), z + 1}, p11{x + 1, h(x + 1, z + 1), z + 1};
      out.push_back({p00, p10, p11});
      if (out.size() < n) out.push_back({p00, p11, p01});
    }
  }
  return out;
}

inline SceneSnapshot scan_scene(std::vector<SceneObstacleEntry> obstacles, double observed_at = 100.0) {
  SceneSnapshot s;
  s.game_id = kScanGame;
  s.game_process_id = kScanProcess;
  s.session_id = kScanSession;
  s.status = "available";
  s.coverage_verified = true;
  s.observed_at = observed_at;
  s.obstacles = std::move(obstacles);
  return s;
}

inline path::SweepScope scan_scope(double speed_ms) {
  path::SweepScope s;
  s.game_id = kScanGame;
  s.truck_id = "vehicle.test";
  s.game_process_id = kScanProcess;
  s.session_id = kScanSession;
  s.speed_ms = speed_ms;
  return s;
}

// Unit half extents and the gap between consecutive unit centres, metres.
inline constexpr Vec3 kStraightUnitHalf{1.25, 1.8, 3.5};
inline constexpr double kStraightUnitSpacing = 7.6;

// A straight sweep from the origin along -z: `units` boxes one behind the other (+z), steps of
// `step_m` up to `length_m`, no rotation and no ground extension.
inline path::SweptPath straight_sweep(std::size_t units, double length_m, double step_m) {
  path::SweptPath p;
  for (double s = 0; s < length_m - 1e-9; s += step_m) {
    path::SweepStep step;
    step.start_m = s;
    step.end_m = std::min(s + step_m, length_m);
    for (std::size_t u = 0; u < units; ++u) {
      path::SweptSegment seg;
      const double z = -s + kStraightUnitSpacing * static_cast<double>(u);
      seg.box = {{0, kStraightUnitHalf.y + 0.2, z},
                 {1, 0, 0},
                 {0, 1, 0},
                 {0, 0, 1},
                 kStraightUnitHalf.x,
                 kStraightUnitHalf.y,
                 kStraightUnitHalf.z,
                 {0, 0, -(step.end_m - step.start_m)}};
      step.segments.push_back(std::move(seg));
    }
    p.steps.push_back(std::move(step));
  }
  p.wheel_points.resize(units);
  p.horizon_m = length_m;
  p.sweep_verified = true;
  p.rig_verified = true;
  return p;
}

inline std::vector<Triangle> wall_across(double z, double half_width, double height) {
  return {{{-half_width, 0, z}, {half_width, 0, z}, {half_width, height, z}},
          {{-half_width, 0, z}, {half_width, height, z}, {-half_width, height, z}}};
}

// A clock that moves on by `tick` each time it is read: deadlines pass after a known number of
// looks, whatever the machine's speed.
class TickingClock final : public platform::Clock {
 public:
  explicit TickingClock(Duration tick) : tick_(tick) {}
  SteadyTime steady_now() const override {
    const SteadyTime t = now_;
    now_ += tick_;
    ++reads_;
    return t;
  }
  WallTime wall_now() const override { return {}; }
  void sleep_until(SteadyTime) override {}
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, SteadyTime,
                  const std::function<bool()>& ready) override {
    return ready();
  }
  SteadyTime start() const { return SteadyTime{}; }
  long reads() const { return reads_; }

 private:
  Duration tick_;
  mutable SteadyTime now_{};
  mutable long reads_ = 0;
};

}  // namespace drovara::collision::scenes
