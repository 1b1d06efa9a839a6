// The box-triangle contact against exact answers: a touching triangle is never missed, the entry
// time is the exact time of impact, and the refined contact of a rotating unit is never later
// than the first exact contact of the true rotating box.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "collision/obstacles/contact_kernels.hpp"
#include "collision/oracle/exact_oracle.hpp"
#include "geometry_samples.hpp"

namespace drovara::collision::obstacles {
namespace {

using oracle::ExactConvexHull;

std::vector<Vec3> kernel_box_corners_at(const SweptBox& b, double t) {
  std::vector<Vec3> out;
  const Vec3 c = b.c + t * b.d;
  for (unsigned i = 0; i < 8; ++i) {
    const double s0 = (i & 1) ? 1 : -1, s1 = (i & 2) ? 1 : -1, s2 = (i & 4) ? 1 : -1;
    out.push_back(c + (s0 * b.e0) * b.a0 + (s1 * b.e1) * b.a1 + (s2 * b.e2) * b.a2);
  }
  return out;
}

// Whether the box touches the triangle at some time in [0, t]: its hull from start to t.
bool exact_touch_by(const SweptBox& b, const Triangle& tri, double t) {
  std::vector<Vec3> points = kernel_box_corners_at(b, 0);
  const std::vector<Vec3> later = kernel_box_corners_at(b, t);
  points.insert(points.end(), later.begin(), later.end());
  return ExactConvexHull(points).touches(tri);
}

// Whether the closed box with these 8 corners (bit i of the index: sign along axis i) shares a
// point with the triangle: a face crosses it, or a vertex lies inside. Far cheaper than a hull.
bool exact_box_touches(const std::vector<Vec3>& c, const Triangle& tri) {
  // Bounds a micrometre apart cannot share a point, whatever the rounding.
  math::Aabb box = math::samples::bounds_of(c);
  box.min = box.min - Vec3{1e-6, 1e-6, 1e-6};
  box.max = box.max + Vec3{1e-6, 1e-6, 1e-6};
  if (!math::overlaps(box, math::samples::bounds_of({tri.a, tri.b, tri.c}))) return false;
  static constexpr int kFaces[6][4] = {{0, 2, 6, 4}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 5, 7, 6}};
  static constexpr int kInside[6] = {1, 0, 2, 0, 4, 0};  // a corner off each face
  for (const auto& f : kFaces) {
    if (oracle::exact_triangles_intersect({c[f[0]], c[f[1]], c[f[2]]}, tri) ||
        oracle::exact_triangles_intersect({c[f[0]], c[f[2]], c[f[3]]}, tri)) {
      return true;
    }
  }
  for (const Vec3& v : {tri.a, tri.b, tri.c}) {
    bool inside = true;
    for (int i = 0; i < 6 && inside; ++i) {
      const Triangle plane{c[kFaces[i][0]], c[kFaces[i][1]], c[kFaces[i][2]]};
      const int side = oracle::exact_plane_side(plane, v);
      inside = side == 0 || side == oracle::exact_plane_side(plane, c[kInside[i]]);
    }
    if (inside) return true;
  }
  return false;
}

// The exact time of impact, to 2^-24 of a step.
double exact_time_of_impact(const SweptBox& b, const Triangle& tri) {
  if (ExactConvexHull(kernel_box_corners_at(b, 0)).touches(tri)) return 0;
  double lo = 0, hi = 1;
  for (int i = 0; i < 24; ++i) {
    const double mid = 0.5 * (lo + hi);
    (exact_touch_by(b, tri, mid) ? hi : lo) = mid;
  }
  return hi;
}

Triangle kernel_probe_triangle(math::samples::Sampler& rng, const SweptBox& b) {
  const Vec3 middle = b.c + 0.5 * b.d;
  const double reach = b.e0 + b.e1 + b.e2 + std::sqrt(math::dot(b.d, b.d));
  for (;;) {
    const Triangle t = rng.triangle_near(middle, 0.6 * reach, rng.uniform(0.3, 3));
    const Vec3 n = math::cross(t.b - t.a, t.c - t.a);
    if (math::dot(n, n) > 1e-4) return t;
  }
}

TEST(ContactKernelsOracle, TranslatingBoxesNeverMissAndEnterAtTheExactTime) {
  math::samples::Sampler rng(4401);
  int touching = 0, clear = 0;
  for (int round = 0; round < 30; ++round) {
    const SweptBox box = rng.swept_box(rng.point(-10, 10));
    for (int k = 0; k < 8; ++k) {
      const Triangle tri = kernel_probe_triangle(rng, box);
      const ContactResult r = swept_box_triangle_contact(tri, box, true);
      ASSERT_TRUE(r);
      if (!exact_touch_by(box, tri, 1)) {
        ++clear;
        continue;
      }
      ++touching;
      ASSERT_TRUE(r->touched) << "round " << round << " triangle " << k;
      EXPECT_NEAR(r->entry, exact_time_of_impact(box, tri), 1e-6) << "round " << round << " triangle " << k;
    }
  }
  // Both kinds were seen in numbers.
  EXPECT_GT(touching, 50);
  EXPECT_GT(clear, 25);
}

TEST(ContactKernelsOracle, RefinedContactIsNeverLaterThanTheTrueRotatingBox) {
  math::samples::Sampler rng(4402);
  constexpr int kSamples = 120;
  int compared = 0;
  for (int round = 0; round < 40; ++round) {
    const math::CollisionPose start = rng.pose(rng.point(-5, 5));
    path::RigPose a = path::from_collision_pose(start);
    // Turn by up to 0.1 rad about a random axis and move up to 2 m.
    const Vec3 axis = rng.unit();
    const double half = rng.uniform(0.005, 0.05);
    const path::Quat turn{std::cos(half), std::sin(half) * axis.x, std::sin(half) * axis.y, std::sin(half) * axis.z};
    const path::RigPose b{a.position + rng.point(-1.2, 1.2), path::quat_mul(turn, a.rotation)};
    const Vec3 bmin{rng.uniform(-1.5, -0.3), rng.uniform(-0.5, 0), rng.uniform(-4, -1)};
    const Vec3 bmax{rng.uniform(0.3, 1.5), rng.uniform(1, 3), rng.uniform(1, 4)};
    const double step = std::sqrt(math::dot(b.position - a.position, b.position - a.position));
    path::SweptSegment seg;
    seg.source = path::SegmentSource{a, b, bmin, bmax, step};
    seg.box = path::swept_box(a, b, bmin, bmax, step);
    SubBoxCache cache;
    for (int k = 0; k < 6; ++k) {
      const Triangle tri = kernel_probe_triangle(rng, seg.box);
      const ContactResult conservative = swept_box_triangle_contact(tri, seg.box, false);
      ASSERT_TRUE(conservative);
      const ContactResult refined =
          refine_rotating_contact(tri, seg, conservative, cache, {static_cast<std::size_t>(round), 0, false, 0.0}, 0);
      ASSERT_TRUE(refined);
      // The true box at fine samples, moved and turned as the sub-boxes are.
      int first = -1;
      for (int i = 0; i <= kSamples && first < 0; ++i) {
        const double g = static_cast<double>(i) / kSamples;
        path::Quat q = path::quat_add(path::quat_scale(1 - g, a.rotation), path::quat_scale(g, b.rotation));
        q = path::quat_scale(1 / path::quat_norm(q), q);
        const path::RigPose p{a.position + g * (b.position - a.position), q};
        const math::SweptBox still = path::swept_box(p, p, bmin, bmax, 0);
        if (exact_box_touches(kernel_box_corners_at(still, 0), tri)) first = i;
      }
      if (first < 0) continue;
      ++compared;
      ASSERT_TRUE(conservative->touched) << round;
      ASSERT_TRUE(refined->touched) << round;
      EXPECT_LE(refined->entry, static_cast<double>(first) / kSamples + 1e-9) << round << " " << k;
      EXPECT_GE(refined->entry, conservative->entry - 1e-9) << round << " " << k;
    }
  }
  EXPECT_GT(compared, 30);
}

}  // namespace
}  // namespace drovara::collision::obstacles
