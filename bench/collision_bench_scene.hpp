#pragma once
// The meshes and swept boxes that the collision geometry benchmarks share: a rolling terrain of
// about n triangles (1 m cells, two triangles each) and truck-sized boxes sweeping along it,
// half sunk into the surface as a rig meets kerbs and ramps.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "collision/geometry_samples.hpp"
#include "collision/math/geometry.hpp"
#include "collision/obstacles/contact_kernels.hpp"
#include "collision/obstacles/obstacle_scan.hpp"
#include "collision/obstacles/obstacle_shapes.hpp"
#include "collision/path/rig_sweep.hpp"

namespace drovara::bench {

using collision::math::Aabb;
using collision::math::SweptBox;
using collision::math::Triangle;
using collision::math::Vec3;

inline double terrain_height(double x, double z) { return 0.8 * std::sin(0.11 * x) * std::cos(0.07 * z) + 0.05 * std::sin(1.3 * x + 0.7 * z); }

inline std::vector<Triangle> terrain_mesh(std::size_t n) {
  const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n) / 2)));
  std::vector<Triangle> out;
  out.reserve(n);
  for (std::size_t i = 0; i < side && out.size() < n; ++i) {
    for (std::size_t j = 0; j < side && out.size() < n; ++j) {
      const double x = static_cast<double>(i), z = static_cast<double>(j);
      const Vec3 p00{x, terrain_height(x, z), z}, p10{x + 1, terrain_height(x + 1, z), z};
      const Vec3 p01{x, terrain_height(x, z + 1), z + 1}, p11{x + 1, terrain_height(x + 1, z + 1), z + 1};
      out.push_back({p00, p10, p11});
      if (out.size() < n) out.push_back({p00, p11, p01});
    }
  }
  return out;
}

inline double terrain_side(std::size_t n) { return std::ceil(std::sqrt(static_cast<double>(n) / 2)); }

// A 2.5 x 3.8 x 16 m box yawed by `yaw` radians, moving 2 m forward in one step.
inline SweptBox truck_box(double x, double z, double yaw) {
  const double c = std::cos(yaw), s = std::sin(yaw);
  const Vec3 lateral{c, 0, -s}, up{0, 1, 0}, forward{s, 0, c};
  return {{x, terrain_height(x, z) + 1.2, z}, lateral, up, forward, 1.25, 1.9, 8.0, 2.0 * forward};
}

// The caller's query box: the bounds of the box over its whole step.
inline Aabb sweep_bounds(const SweptBox& b) {
  return collision::math::samples::bounds_of(collision::math::samples::swept_box_corners(b));
}

// Query boxes spread over the terrain, the same for every run.
inline std::vector<SweptBox> truck_boxes(std::size_t mesh_triangles, std::size_t count) {
  const double side = terrain_side(mesh_triangles);
  std::vector<SweptBox> out;
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(truck_box(10 + next() * (side - 20), 10 + next() * (side - 20), next() * 6.283185307179586));
  }
  return out;
}

// A box over one step and a triangle near it.
struct ContactPair {
  SweptBox box;
  Triangle triangle;
};

// 1024 pairs of which `hit_percent` touch, in a fixed mixed order.
inline std::vector<ContactPair> contact_pairs(int hit_percent) {
  collision::math::samples::Sampler rng(91);
  std::vector<ContactPair> hits, misses;
  while (hits.size() < 1024 || misses.size() < 1024) {
    const SweptBox box = rng.swept_box(rng.point(-10, 10));
    const Triangle t = rng.triangle_near(box.c + 0.5 * box.d, 8, rng.uniform(0.3, 3));
    const bool touched = collision::obstacles::swept_box_triangle_contact(t, box, false)->touched;
    (touched ? hits : misses).push_back({box, t});
  }
  std::vector<ContactPair> out;
  for (std::size_t i = 0; i < 1024; ++i) out.push_back(static_cast<int>(i * 37 % 100) < hit_percent ? hits[i] : misses[i]);
  return out;
}

// ---- Scenes for the obstacle scan ---------------------------------------------------------
// Scene entries as the scene capture converts them, the scene around them, and straight sweeps
// of up to five units along -z, for the scan's tests and its benchmark alike.

using collision::capture::SceneObstacleEntry;
using collision::capture::SceneSnapshot;

inline constexpr char kScanGame[] = "eut2";
inline constexpr std::uint32_t kScanProcess = 4242;
inline constexpr std::uint64_t kScanSession = 77;

inline collision::math::CollisionPose yaw_pose(Vec3 at, double yaw = 0) {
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

// The terrain of terrain_mesh(n) moved by `offset`.
inline std::vector<Triangle> terrain_at(std::size_t n, Vec3 offset) {
  auto out = terrain_mesh(n);
  for (Triangle& t : out) t = {t.a + offset, t.b + offset, t.c + offset};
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

inline collision::path::SweepScope scan_scope(double speed_ms) {
  collision::path::SweepScope s;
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
inline collision::path::SweptPath straight_sweep(std::size_t units, double length_m, double step_m) {
  collision::path::SweptPath p;
  for (double s = 0; s < length_m - 1e-9; s += step_m) {
    collision::path::SweepStep step;
    step.start_m = s;
    step.end_m = std::min(s + step_m, length_m);
    for (std::size_t u = 0; u < units; ++u) {
      collision::path::SweptSegment seg;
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

}  // namespace drovara::bench
