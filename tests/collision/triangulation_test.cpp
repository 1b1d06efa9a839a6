/*
 * Checks how collision shapes become triangle lists. Spheres and capsules are made from one shared
 * template, a subdivided icosahedron that is built on first use and must be built once even when
 * two threads ask together. Boxes give two triangles per face, and triangle lists are copied
 * through. The tests call shape_triangles for each kind of shape and compare counts, order,
 * positions and winding, or the error text when a shape is refused. The template's radius links
 * the tests: its vertices lie slightly outside the unit sphere so that its flat faces do not cut
 * into it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "collision/math/triangulation.hpp"
#include "geometry_samples.hpp"
#include "support/test_numbers.hpp"

namespace drovara::collision::math {
namespace {

using drovara::test::kInf;
using drovara::test::kNaN;
// With vertices at distance 1 the nearest face planes would lie about 0.982 from the centre.
// Scaling by this factor, 1 / 0.982, moves those planes out to 1.
constexpr double kTemplateRadius = 1.0180739209102545;

// The rotation is the identity quaternion, with w last.
CollisionPose placed_at(Vec3 p) { return {0, 0, 0, 1, p}; }
double vector_length(Vec3 v) { return std::sqrt(dot(v, v)); }

// Gives success a text of its own, so a shape wrongly accepted shows up as a mismatch instead of
// an access to a missing error.
std::string error_text(const GeometryResult<std::vector<Triangle>>& result) {
  return result.has_value() ? std::string("<ok>") : describe_geometry_error(result.error());
}

// Two subdivisions turn each of the 20 faces into 16, which makes 320 triangles. Shared edge
// points are stored once, hence 162 vertices.
TEST(SphereTemplate, IsASubdividedIcosahedronJustOutsideTheUnitSphere) {
  const SphereTemplate& t = sphere_template();
  ASSERT_EQ(t.vertices.size(), 162u);
  ASSERT_EQ(t.triangles.size(), 320u);
  for (const Vec3& v : t.vertices) EXPECT_NEAR(vector_length(v), kTemplateRadius, 1e-12);
  // The icosahedron's own vertices keep their places: 0 is along (0, -1, -phi), 11 along (phi, 0, 1).
  const double phi = 1.618033988749895;
  // Length of (0, 1, phi), about 1.902; dividing by it makes the listed directions unit vectors
  // before the template radius is applied.
  const double n = std::sqrt(1 + phi * phi);
  const std::tuple<int, Vec3> firsts[] = {{0, {0, -1, -phi}}, {4, {-1, -phi, 0}}, {8, {-phi, 0, -1}}, {11, {phi, 0, 1}}};
  for (const auto& [i, dir] : firsts) {
    EXPECT_NEAR(t.vertices[i].x, dir.x / n * kTemplateRadius, 1e-12) << i;
    EXPECT_NEAR(t.vertices[i].y, dir.y / n * kTemplateRadius, 1e-12) << i;
    EXPECT_NEAR(t.vertices[i].z, dir.z / n * kTemplateRadius, 1e-12) << i;
  }
  double nearest = kInf;
  for (const auto& [a, b, c] : t.triangles) {
    // The cross product is the face normal, not normalised. Its dot product with a corner is
    // positive when the face is wound outwards, and divided by the normal's length it is the
    // distance of the face's plane from the centre.
    const Vec3 k = cross(t.vertices[b] - t.vertices[a], t.vertices[c] - t.vertices[a]);
    const double g = dot(k, t.vertices[a]);
    EXPECT_GT(g, 0) << "wound inwards";
    nearest = std::min(nearest, g / vector_length(k));
  }
  EXPECT_NEAR(nearest, 1.0, 1e-14);
}

TEST(SphereTemplate, TwoThreadsAskingFirstShareOneBuild) {
  // Static storage lets the builder lambda use the counter without capturing it.
  static std::atomic<int> builds{0};
  SphereTemplateOnce once([] {
    ++builds;
    // Long enough for the second thread to arrive while the first builds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return build_sphere_template();
  });
  const SphereTemplate* seen[2] = {nullptr, nullptr};
  // Both threads count themselves in and spin until the other has arrived, so that neither call to
  // get starts well ahead of the other.
  std::atomic<int> ready{0};
  auto ask = [&](int i) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    seen[i] = &once.get();
  };
  std::thread first(ask, 0), second(ask, 1);
  first.join();
  second.join();
  // Read after both joins, so the writes of the threads are visible. Equal addresses below show
  // that the loser of the race waited for the same object and did not get a copy.
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->triangles.size(), 320u);
}

TEST(SphereTemplate, TwoFirstCapsulesAtOnceGetTheSameTriangles) {
  // The squares of 0.1, 0.2 and 0.3 add up to 0.14, so this w makes the quaternion a unit one.
  const CapsuleShape capsule{{0.1, 0.2, 0.3, std::sqrt(1 - 0.14), {1, 2, 3}}, 0.7, 1.5};
  std::vector<Triangle> got[2];
  const SphereTemplate* seen[2] = {nullptr, nullptr};
  auto ask = [&](int i) {
    got[i] = *shape_triangles(capsule);
    seen[i] = &sphere_template();
  };
  std::thread first(ask, 0), second(ask, 1);
  first.join();
  second.join();
  // 320 template triangles plus 48 that join the two halves.
  EXPECT_EQ(got[0].size(), 368u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(ShapeTriangles, BoxGivesTwelveTrianglesFaceByFace) {
  const auto tris = shape_triangles(BoxShape{placed_at({0, 0, 0}), 1, 2, 3});
  ASSERT_TRUE(tris.has_value());
  ASSERT_EQ(tris->size(), 12u);
  // The two triangles of a face share the diagonal from (-1, -2) to (1, 2) and run in the same
  // sense.
  EXPECT_EQ((*tris)[0], (Triangle{{-1, -2, -3}, {1, -2, -3}, {1, 2, -3}}));
  EXPECT_EQ((*tris)[1], (Triangle{{-1, -2, -3}, {1, 2, -3}, {-1, 2, -3}}));
  // The set merges equal corners, so a size of 8 proves that each corner of the box is used by
  // some triangle.
  std::set<std::tuple<double, double, double>> corners;
  for (const Triangle& t : *tris) {
    for (const Vec3& v : {t.a, t.b, t.c}) {
      EXPECT_TRUE(std::abs(v.x) == 1 && std::abs(v.y) == 2 && std::abs(v.z) == 3);
      corners.insert({v.x, v.y, v.z});
    }
  }
  EXPECT_EQ(corners.size(), 8u);
  // Faces in order -z, +z, -x, +x, -y, +y; both triangles of a face lie on it.
  const std::pair<int, double> faces[] = {{2, -3}, {2, 3}, {0, -1}, {0, 1}, {1, -2}, {1, 2}};
  // Face f owns triangles 2f and 2f + 1; each pair in the table names the axis and the value that
  // all their corners share on it.
  for (std::size_t f = 0; f < 6; ++f) {
    for (std::size_t k = 2 * f; k < 2 * f + 2; ++k) {
      const Triangle& t = (*tris)[k];
      for (const Vec3& v : {t.a, t.b, t.c}) EXPECT_EQ(component(v, faces[f].first), faces[f].second) << k;
    }
  }
}

TEST(ShapeTriangles, BoxCornersGoThroughThePose) {
  const double s = std::sqrt(0.5);
  const auto tris = shape_triangles(BoxShape{{0, 0, s, s, {10, 0, 0}}, 1, 2, 3});  // quarter turn about z
  ASSERT_TRUE(tris.has_value());
  // The turn takes (-1, -2) to (2, -1); adding the position's x of 10 gives 12. Swapping rotation
  // and translation would give another point.
  const Vec3 a = (*tris)[0].a;  // local (-1, -2, -3): local x is world y, local y is world -x
  EXPECT_NEAR(a.x, 12, 1e-12);
  EXPECT_NEAR(a.y, -1, 1e-12);
  EXPECT_NEAR(a.z, -3, 1e-12);
}

TEST(ShapeTriangles, RefusesInvalidShapes) {
  const CollisionPose good = placed_at({0, 0, 0});
  // A w of 0.997 alone is not a unit quaternion and lies outside the accepted tolerance.
  const CollisionPose tilted{0, 0, 0, 0.997, {0, 0, 0}};
  // Only the last coordinate of the last triangle is NaN, so a check that stops early would miss
  // it.
  std::vector<Triangle> with_nan(5, Triangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  with_nan[4].c.z = kNaN;
  // Rows with two faults fix the order of the checks: rotation comes before dimensions, and
  // nonfinite values before the sign, as in the capsule with an infinite radius and a half height
  // of -1.
  const std::pair<CollisionShape, const char*> cases[] = {
      {BoxShape{good, 1, 0, 1}, "invalid box dimensions"},
      {BoxShape{good, 1, 1, -1}, "invalid box dimensions"},
      {BoxShape{good, kInf, 1, 1}, "nonfinite geometry"},
      {BoxShape{good, 1, kNaN, 1}, "nonfinite geometry"},
      {BoxShape{tilted, 0, 0, 0}, "invalid collision rotation"},  // before the extents
      {SphereShape{good, 0}, "invalid rounded shape dimensions"},
      {SphereShape{good, -1}, "invalid rounded shape dimensions"},
      {SphereShape{good, kNaN}, "nonfinite geometry"},
      {SphereShape{placed_at({0, kInf, 0}), 1}, "nonfinite geometry"},
      {SphereShape{tilted, 0}, "invalid collision rotation"},
      {CapsuleShape{good, 1, -0.1}, "invalid rounded shape dimensions"},
      {CapsuleShape{good, 1, kInf}, "nonfinite geometry"},
      {CapsuleShape{good, kInf, -1}, "nonfinite geometry"},
      {TrianglesShape{true, {}}, "invalid triangle mesh budget"},
      {TrianglesShape{false, with_nan}, "nonfinite geometry"},
  };
  for (const auto& [shape, text] : cases) EXPECT_EQ(error_text(shape_triangles(shape)), text) << shape.index();
}

TEST(ShapeTriangles, TriangleListsAreCopiedUpToTheBudget) {
  // Exactly the budget is accepted and one triangle more is refused. The triangles differ by their
  // x, so a reordered copy would not compare equal.
  std::vector<Triangle> list(kMaxShapeTriangles);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const double x = static_cast<double>(i);
    list[i] = {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}};
  }
  const auto copied = shape_triangles(TrianglesShape{false, list});
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, list);
  list.push_back(list.back());
  EXPECT_EQ(error_text(shape_triangles(TrianglesShape{true, list})), "invalid triangle mesh budget");
}

TEST(RoundedShapeTriangles, SphereIsTheScaledTemplateAroundItsCentre) {
  samples::Sampler rng(3);
  const CollisionPose pose = rng.pose({4, -1, 7});
  const auto tris = shape_triangles(SphereShape{pose, 2});
  ASSERT_TRUE(tris.has_value());
  ASSERT_EQ(tris->size(), 320u);
  for (const Triangle& t : *tris) {
    for (const Vec3& v : {t.a, t.b, t.c}) EXPECT_NEAR(vector_length(v - pose.position), 2 * kTemplateRadius, 1e-12);
    const Vec3 k = cross(t.b - t.a, t.c - t.a);
    // Measures each face plane's distance from the centre, which must not fall below the radius of
    // 2 except for rounding.
    EXPECT_GE(dot(k, t.a - pose.position) / vector_length(k), 2 * (1 - 1e-12));  // no face cuts into the sphere
  }
}

TEST(RoundedShapeTriangles, CapsuleOfHalfHeightZeroIsItsSphere) {
  const CollisionPose pose{0.2, -0.4, 0.1, std::sqrt(1 - 0.21), {1, 2, 3}};
  // Exact equality, so at half height zero the joining triangles are left out and the template
  // vertices are not moved at all.
  EXPECT_EQ(*shape_triangles(CapsuleShape{pose, 1.3, 0}), *shape_triangles(SphereShape{pose, 1.3}));
}

TEST(RoundedShapeTriangles, CapsuleJoinsItsShiftedHalvesAlongTheSeam) {
  const double r = 0.8, h = 2.5;
  const auto tris = rounded_shape_triangles(placed_at({0, 0, 0}), r, h);
  ASSERT_TRUE(tris.has_value());
  ASSERT_EQ(tris->size(), 368u);
  double lo = kInf, hi = -kInf;
  for (const Triangle& t : *tris) {
    for (const Vec3& v : {t.a, t.b, t.c}) {
      lo = std::min(lo, v.x);
      hi = std::max(hi, v.x);
      // Off the axis nothing reaches beyond the template's radius.
      EXPECT_LE(std::hypot(v.y, v.z), r * kTemplateRadius + 1e-12);
    }
  }
  // The ends lie at 2.5 + 0.8 * 1.01807, about 3.314, on the x axis, which is the capsule's own
  // axis under the identity pose.
  EXPECT_NEAR(lo, -(h + kTemplateRadius * r), 1e-12);
  EXPECT_NEAR(hi, h + kTemplateRadius * r, 1e-12);
  // The 48 joining triangles span the cylinder: each has one side of length 2h along the axis.
  for (std::size_t i = 320; i < tris->size(); ++i) {
    const Triangle& t = (*tris)[i];
    // Even triangles have their long side from b to c, odd ones from a to c. In both cases c is at
    // the positive end, so the side's x is +5 and not just 5 in size.
    const Vec3 side = i % 2 == 0 ? t.c - t.b : t.c - t.a;
    EXPECT_NEAR(side.x, 2 * h, 1e-12) << i;
    EXPECT_NEAR(std::hypot(side.y, side.z), 0, 1e-12) << i;
  }
}

}  // namespace
}  // namespace drovara::collision::math
