#pragma once
// Seeded random geometry for the collision kernel tests: rotations, swept boxes and triangles
// scattered around them, so every run sees the same cases.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "collision/math/geometry.hpp"

namespace drovara::collision::math::samples {

class Sampler {
 public:
  explicit Sampler(std::uint64_t seed) : rng_(seed) {}

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  std::size_t index(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  Vec3 point(double lo, double hi) { return {uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }
  Vec3 unit() {
    for (;;) {
      const Vec3 v = point(-1, 1);
      const double len = std::sqrt(dot(v, v));
      if (len > 0.1 && len <= 1) return {v.x / len, v.y / len, v.z / len};
    }
  }

  // A uniformly random rotation as a unit quaternion.
  CollisionPose pose(Vec3 position) {
    for (;;) {
      const double x = uniform(-1, 1), y = uniform(-1, 1), z = uniform(-1, 1), w = uniform(-1, 1);
      const double len = std::sqrt(x * x + y * y + z * z + w * w);
      if (len > 0.1 && len <= 1) return {x / len, y / len, z / len, w / len, position};
    }
  }

  // A box of a rig unit over one step; every fourth one stands still, every fourth moves along a0.
  SweptBox swept_box(Vec3 centre) {
    const LocalFrame f = *local_frame(pose(centre));
    SweptBox b{f.p, f.ax, f.ay, f.az, uniform(0.2, 2), uniform(0.2, 2), uniform(0.5, 4), {}};
    switch (counter_++ % 4) {
      case 0: break;
      case 1: b.d = uniform(-6, 6) * b.a0; break;
      default: b.d = point(-5, 5); break;
    }
    return b;
  }

  Triangle triangle_near(Vec3 centre, double spread, double size) {
    const Vec3 a = centre + point(-spread, spread);
    return {a, a + point(-size, size), a + point(-size, size)};
  }

 private:
  std::mt19937_64 rng_;
  unsigned counter_ = 0;
};

// The 16 corners of a swept box: the 8 at the start of the step, then the 8 at its end. Their
// hull is the volume the box passes through.
inline std::vector<Vec3> swept_box_corners(const SweptBox& b) {
  std::vector<Vec3> out;
  for (int end = 0; end < 2; ++end) {
    for (unsigned i = 0; i < 8; ++i) {
      const double s0 = (i & 1) ? 1 : -1, s1 = (i & 2) ? 1 : -1, s2 = (i & 4) ? 1 : -1;
      Vec3 p = b.c + (s0 * b.e0) * b.a0 + (s1 * b.e1) * b.a1 + (s2 * b.e2) * b.a2;
      if (end == 1) p = p + b.d;
      out.push_back(p);
    }
  }
  return out;
}

inline Aabb bounds_of(const std::vector<Vec3>& points) {
  Aabb box{points.front(), points.front()};
  for (const Vec3& p : points) {
    box.min = {std::min(box.min.x, p.x), std::min(box.min.y, p.y), std::min(box.min.z, p.z)};
    box.max = {std::max(box.max.x, p.x), std::max(box.max.y, p.y), std::max(box.max.z, p.z)};
  }
  return box;
}

}  // namespace drovara::collision::math::samples
