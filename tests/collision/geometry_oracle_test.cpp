// The geometry kernels against exact answers: the candidate filter never misses a touching
// triangle, point containment agrees away from the kernels' tolerance, and the triangulation of
// a sphere or capsule holds the whole true shape.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "collision/math/prepared_mesh.hpp"
#include "collision/math/triangulation.hpp"
#include "collision/oracle/exact_oracle.hpp"
#include "geometry_samples.hpp"

namespace drovara::collision::math {
namespace {

using oracle::ExactConvexHull;

double length(Vec3 v) { return std::sqrt(dot(v, v)); }
Vec3 unit(Vec3 v) { return (1 / length(v)) * v; }

// Triangles around a swept box: scattered ones, and ones that touch it exactly at a corner or
// reach into a face by a nanometre, the cases a loose filter would lose first.
std::vector<Triangle> triangles_around(samples::Sampler& rng, const SweptBox& box, std::size_t n) {
  const std::vector<Vec3> corners = samples::swept_box_corners(box);
  const Vec3 middle = box.c + 0.5 * box.d;
  const double reach = box.e0 + box.e1 + box.e2 + length(box.d);
  std::vector<Triangle> out;
  while (out.size() < n) {
    Triangle t;
    switch (out.size() % 4) {
      case 0: {  // sharing a corner of the swept volume, pointing away from it
        const Vec3 corner = corners[rng.index(corners.size())];
        const Vec3 away = unit(corner - middle);
        t = {corner, corner + 2.0 * away + rng.point(-0.5, 0.5), corner + 2.0 * away + rng.point(-0.5, 0.5)};
        break;
      }
      case 1: {  // one vertex a nanometre inside a face of the start or end box
        const Vec3 axes[3] = {box.a0, box.a1, box.a2};
        const double ext[3] = {box.e0, box.e1, box.e2};
        const int k = static_cast<int>(rng.index(3));
        const double side = rng.index(2) ? 1.0 : -1.0;
        Vec3 p = (rng.index(2) ? box.c + box.d : box.c) + (side * (ext[k] - 1e-9)) * axes[k];
        for (int j = 0; j < 3; ++j) {
          if (j != k) p = p + rng.uniform(-0.9, 0.9) * ext[j] * axes[j];
        }
        const Vec3 out_dir = side * axes[k];
        t = {p, p + 3.0 * out_dir + rng.point(-1, 1), p + 3.0 * out_dir + rng.point(-1, 1)};
        break;
      }
      default:
        t = rng.triangle_near(middle, reach, rng.uniform(0.2, 3));
        break;
    }
    const Vec3 k = cross(t.b - t.a, t.c - t.a);
    if (dot(k, k) > 1e-6) out.push_back(t);
  }
  return out;
}

TEST(GeometryOracle, SweptBoxCandidatesHoldEveryTouchingTriangle) {
  samples::Sampler rng(2024);
  std::size_t touching = 0, candidates = 0;
  for (std::size_t size : {kLinearFilterTriangles, kLinearFilterTriangles + 1}) {
    for (int round = 0; round < 12; ++round) {
      const SweptBox box = rng.swept_box(rng.point(-30, 30));
      const std::vector<Vec3> corners = samples::swept_box_corners(box);
      const ExactConvexHull swept(corners);
      const auto mesh = prepare_mesh(triangles_around(rng, box, size));
      ASSERT_TRUE(mesh.has_value());
      ASSERT_EQ(mesh->triangles.size(), size);
      const std::vector<std::size_t> found = swept_box_candidates(*mesh, samples::bounds_of(corners), box);
      const std::set<std::size_t> kept(found.begin(), found.end());
      candidates += found.size();
      for (std::size_t i = 0; i < mesh->triangles.size(); ++i) {
        if (!swept.touches(mesh->triangles[i])) continue;
        ++touching;
        EXPECT_TRUE(kept.count(i)) << "size " << size << " round " << round << " triangle " << i;
      }
    }
  }
  // Enough touching triangles to mean something, and a filter that drops most of the rest.
  EXPECT_GT(touching, 2000u);
  EXPECT_LT(candidates, touching * 2);
}

TEST(GeometryOracle, ShapeContainsPointAgreesAwayFromTheTolerance) {
  samples::Sampler rng(77);
  int compared = 0;
  for (int round = 0; round < 60; ++round) {
    const CollisionPose pose = rng.pose(rng.point(-10, 10));
    const LocalFrame f = *local_frame(pose);
    const double a = rng.uniform(0.2, 3), b = rng.uniform(0.2, 3), c = rng.uniform(0.2, 3);
    const BoxShape box{pose, a, b, c};
    const SphereShape sphere{pose, a};
    const CapsuleShape capsule{pose, b, round % 5 == 0 ? 0 : c};
    std::vector<Vec3> box_corners;
    for (unsigned i = 0; i < 8; ++i) {
      box_corners.push_back(f.to_world({(i & 1) ? a : -a, (i & 2) ? b : -b, (i & 4) ? c : -c}));
    }
    const ExactConvexHull exact_box(box_corners);
    const Vec3 s0 = f.to_world({-capsule.h, 0, 0}), s1 = f.to_world({capsule.h, 0, 0});
    for (int p = 0; p < 60; ++p) {
      // Half the points anywhere around the shapes, half within 10 um of a box face.
      Vec3 l = rng.point(-4, 4);
      if (p % 2) {
        const int k = static_cast<int>(rng.index(3));
        const double h[3] = {a, b, c};
        const double at = (rng.index(2) ? 1 : -1) * (h[k] + (rng.index(2) ? 1e-5 : -1e-5));
        l = {k == 0 ? at : rng.uniform(-a, a), k == 1 ? at : rng.uniform(-b, b), k == 2 ? at : rng.uniform(-c, c)};
      }
      const Vec3 q = f.to_world(l);
      const Vec3 lq = f.to_local(q);
      const double box_margin = std::min({std::abs(std::abs(lq.x) - a), std::abs(std::abs(lq.y) - b),
                                          std::abs(std::abs(lq.z) - c)});
      if (box_margin > 1e-7) {
        EXPECT_EQ(*shape_contains_point(box, q), exact_box.contains(q)) << round << " " << p;
        ++compared;
      }
      if (std::abs(length(q - pose.position) - a) > 1e-7) {
        EXPECT_EQ(*shape_contains_point(sphere, q), oracle::exact_within_of_segment(q, pose.position, pose.position, a));
      }
      const double along = lq.x - std::clamp(lq.x, -capsule.h, capsule.h);
      if (std::abs(std::sqrt(lq.y * lq.y + lq.z * lq.z + along * along) - b) > 1e-7) {
        EXPECT_EQ(*shape_contains_point(capsule, q), oracle::exact_within_of_segment(q, s0, s1, b)) << round << " " << p;
      }
    }
  }
  EXPECT_GT(compared, 2000);
}

TEST(GeometryOracle, ConvexTriangleListContainsWhatItsHullContains) {
  samples::Sampler rng(99);
  int compared = 0, inside = 0;
  for (int round = 0; round < 10; ++round) {
    const Vec3 centre = rng.point(-10, 10);
    std::vector<Vec3> points;
    for (int i = 0; i < 30; ++i) points.push_back(centre + rng.uniform(1, 3) * rng.unit());
    const ExactConvexHull hull(points);
    const TrianglesShape shape{true, hull.facets()};
    Vec3 sum;
    for (const Triangle& t : shape.triangles) sum = sum + t.a + t.b + t.c;
    const Vec3 m = (1 / (3.0 * static_cast<double>(shape.triangles.size()))) * sum;
    for (int p = 0; p < 300; ++p) {
      const Vec3 q = centre + rng.point(-3.5, 3.5);
      // The kernel's tolerance is on the product of two unnormalised plane distances.
      const bool near_a_face = std::any_of(shape.triangles.begin(), shape.triangles.end(), [&](const Triangle& t) {
        const Vec3 k = cross(t.b - t.a, t.c - t.a);
        return std::abs(dot(k, q - t.a) * dot(k, m - t.a)) < 1e-6;
      });
      if (near_a_face) continue;
      const bool want = hull.contains(q);
      EXPECT_EQ(*shape_contains_point(shape, q), want) << round << " " << p;
      ++compared;
      inside += want;
    }
  }
  EXPECT_GT(compared, 2500);
  EXPECT_GT(inside, 200);
}

TEST(GeometryOracle, NoPointOfATrueSphereOrCapsuleLiesOutsideItsTriangles) {
  samples::Sampler rng(31);
  for (int round = 0; round < 16; ++round) {
    const CollisionPose pose = rng.pose(rng.point(-20, 20));
    const double r = rng.uniform(0.05, 5);
    const double h = round % 4 == 0 ? 0 : rng.uniform(0.01, 6);
    const auto tris = rounded_shape_triangles(pose, r, h);
    ASSERT_TRUE(tris.has_value());
    ASSERT_EQ(tris->size(), h > 0 ? 368u : 320u);
    const LocalFrame f = *local_frame(pose);
    const Vec3 ends[2] = {f.to_world({-h, 0, 0}), f.to_world({h, 0, 0})};
    // Rounding of the world coordinates; the nearest template faces sit exactly at r.
    const double slack = 1e-12 * (r + length(pose.position));

    // Closed: every edge is shared by exactly two triangles.
    std::map<std::tuple<double, double, double, double, double, double>, int> edges;
    auto edge = [&](Vec3 p, Vec3 q) {
      if (std::tie(q.x, q.y, q.z) < std::tie(p.x, p.y, p.z)) std::swap(p, q);
      ++edges[{p.x, p.y, p.z, q.x, q.y, q.z}];
    };
    for (const Triangle& t : *tris) {
      edge(t.a, t.b);
      edge(t.b, t.c);
      edge(t.c, t.a);
    }
    for (const auto& [key, count] : edges) ASSERT_EQ(count, 2) << "open edge in round " << round;
    std::vector<Vec3> vertices;
    for (const auto& [key, count] : edges) vertices.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key)});

    for (const Triangle& face : *tris) {
      const int inner = oracle::exact_plane_side(face, pose.position);
      ASSERT_NE(inner, 0) << round;
      // The true shape lies within this face's half-space: both ends of its axis at least r inside.
      for (const Vec3& e : ends) {
        EXPECT_TRUE(oracle::exact_clearance_at_least(face, e, inner, r - slack)) << "round " << round;
      }
      // Convex, so the faces' half-spaces bound it: no vertex lies outside this face's plane. The
      // joining quads are flat only up to rounding, so this check needs no exact arithmetic.
      const Vec3 k = cross(face.b - face.a, face.c - face.a);
      const Vec3 n = (inner / length(k)) * k;
      for (const Vec3& v : vertices) ASSERT_GE(dot(n, v - face.a), -slack) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace drovara::collision::math
