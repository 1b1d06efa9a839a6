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

}  // namespace drovara::bench
