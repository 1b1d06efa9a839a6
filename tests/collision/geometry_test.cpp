/*
 * Checks the basic geometry functions on small hand-made inputs with known answers: error texts,
 * box overlap, the frame built from a pose, and point containment for boxes, spheres, capsules and
 * triangle lists. Most tests run a table of cases through one function and compare either the
 * value or, through a shared helper, the text of the error. Containment builds on the frame, so
 * its refusals include the frame's own errors, and the order in which problems are reported is
 * part of what is tested. Random poses come from a seeded sampler, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "collision/math/geometry.hpp"
#include "collision/math/triangulation.hpp"
#include "geometry_samples.hpp"
#include "support/test_numbers.hpp"

namespace drovara::collision::math {
namespace {

using drovara::test::kInf;
using drovara::test::kNaN;
using Kind = GeometryErrorKind;

// A pose without rotation: the quaternion is stored with its scalar part last, so 0, 0, 0, 1 is
// the identity.
CollisionPose at(Vec3 p) { return {0, 0, 0, 1, p}; }

// Gives success a text of its own that matches no error, so an unexpected success shows up as a
// readable mismatch instead of reading an error that is not there.
std::string error_text(const auto& result) {
  return result.has_value() ? std::string("<ok>") : describe_geometry_error(result.error());
}

TEST(GeometryError, EveryVariantHasItsText) {
  // Only the unsupported shape carries a detail, which is appended after the colon; the other
  // kinds leave it empty. The table is written by hand, so a new kind needs a new row here.
  const std::pair<GeometryError, const char*> cases[] = {
      {{Kind::NonfiniteGeometry, {}}, "nonfinite geometry"},
      {{Kind::DegenerateRigDirection, {}}, "degenerate rig direction"},
      {{Kind::InvalidBodyRotation, {}}, "invalid body rotation"},
      {{Kind::InvalidCollisionRotation, {}}, "invalid collision rotation"},
      {{Kind::InvalidOrientedBox, {}}, "invalid oriented box"},
      {{Kind::DegenerateTriangle, {}}, "degenerate triangle"},
      {{Kind::DegenerateCollisionFace, {}}, "degenerate collision face"},
      {{Kind::InvalidTriangleMeshBudget, {}}, "invalid triangle mesh budget"},
      {{Kind::InvalidBoxDimensions, {}}, "invalid box dimensions"},
      {{Kind::InvalidRoundedShapeDimensions, {}}, "invalid rounded shape dimensions"},
      {{Kind::UnsupportedCollisionShape, "mesh"}, "unsupported collision shape: mesh"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(describe_geometry_error(error), text);
}

TEST(AabbOverlap, ToleratesOneHundredthOfAMicrometreOnEachSide) {
  const Aabb unit{{0, 0, 0}, {1, 1, 1}};
  struct Case {
    Aabb other;
    bool overlap;
  };
  // The tolerance is 1e-8 on each axis: a gap of 0.5e-8 still overlaps and one of 2e-8 does not.
  // Gaps are tried on both the high and the low side, as each uses a different comparison.
  const Case cases[] = {
      {{{1, 0, 0}, {2, 1, 1}}, true},                // shared face
      {{{1 + 0.5e-8, 0, 0}, {2, 1, 1}}, true},       // within the tolerance
      {{{1 + 2e-8, 0, 0}, {2, 1, 1}}, false},
      {{{0, -1, 0}, {1, -0.5e-8, 1}}, true},         // below, within the tolerance
      {{{0, 0, -2}, {1, 1, -2e-8}}, false},
      {{{0.2, 0.2, 0.2}, {0.3, 0.3, 0.3}}, true},    // inside
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlaps(unit, c.other), c.overlap) << c.other.min.x << " " << c.other.min.y;
    // Overlap must not depend on the order of the arguments, so each case is also run swapped.
    EXPECT_EQ(overlaps(c.other, unit), c.overlap);
  }
}

TEST(LocalFrame, AcceptsSmallDriftOfTheQuaternionNormAndRefusesMore) {
  const double s = std::sqrt(0.5);
  struct Case {
    double norm;
    bool ok;
  };
  // The accepted drift ends somewhere between 0.0015 and 0.003 on either side of 1.
  const Case cases[] = {{1.0, true}, {1.0015, true}, {0.9985, true}, {1.003, false}, {0.997, false}};
  for (const Case& c : cases) {
    // A quarter turn about y, scaled to the norm.
    const CollisionPose pose{0, c.norm * s, 0, c.norm * s, {1, 2, 3}};
    const auto frame = local_frame(pose);
    ASSERT_EQ(frame.has_value(), c.ok) << c.norm;
    if (!c.ok) {
      EXPECT_EQ(error_text(frame), "invalid collision rotation");
      continue;
    }
    EXPECT_EQ(frame->p, (Vec3{1, 2, 3}));
    // A quarter turn about y takes x to -z and z to x. The 1e-15 tolerance also holds for the norm
    // of 1.0015, so the drift has to be divided out: left in, it would stretch the turned axes by
    // about 0.003.
    const Vec3 want_ax{0, 0, -1}, want_ay{0, 1, 0}, want_az{1, 0, 0};
    for (auto [got, want] : {std::pair{frame->ax, want_ax}, {frame->ay, want_ay}, {frame->az, want_az}}) {
      EXPECT_NEAR(got.x, want.x, 1e-15);
      EXPECT_NEAR(got.y, want.y, 1e-15);
      EXPECT_NEAR(got.z, want.z, 1e-15);
    }
  }
}

TEST(LocalFrame, IdentityQuaternionGivesTheWorldAxes) {
  const auto frame = local_frame(at({5, 6, 7}));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->ax, (Vec3{1, 0, 0}));
  EXPECT_EQ(frame->ay, (Vec3{0, 1, 0}));
  EXPECT_EQ(frame->az, (Vec3{0, 0, 1}));
  EXPECT_EQ(frame->to_world({1, 1, 1}), (Vec3{6, 7, 8}));
  EXPECT_EQ(frame->to_local({6, 7, 8}), (Vec3{1, 1, 1}));
}

TEST(LocalFrame, AnyNonfiniteNumberIsRefused) {
  for (int i = 0; i < 7; ++i) {
    for (double bad : {kNaN, kInf, -kInf}) {
      // Starts from the identity at the origin, so the replaced number is the only thing wrong.
      // Indices 0 to 3 are the quaternion and 4 to 6 the position. A bad quaternion must be
      // reported as nonfinite, not as an invalid rotation.
      double v[7] = {0, 0, 0, 1, 0, 0, 0};
      v[i] = bad;
      const auto frame = local_frame({v[0], v[1], v[2], v[3], {v[4], v[5], v[6]}});
      EXPECT_EQ(error_text(frame), "nonfinite geometry") << i;
    }
  }
}

TEST(ShapeContainsPoint, SurfacesBelongToTheirShapes) {
  const CollisionPose pose = at({10, -2, 4});
  const BoxShape box{pose, 1, 2, 3};
  const SphereShape sphere{pose, 2};
  const CapsuleShape capsule{pose, 0.5, 2};
  struct Case {
    CollisionShape shape;
    Vec3 local;
    bool inside;
  };
  // The capsule's axis is local x, so with radius 0.5 and half height 2 its tips are at 2.5 and
  // its side at 0.5. The sphere point (1.5, 1.5, 0) is inside the sphere's bounding box but 2.12
  // from the centre, so it is outside.
  const Case cases[] = {
      {box, {1, 0, 0}, true},          {box, {1, 2, 3}, true},            {box, {-1, -2, -3}, true},
      {box, {1.001, 0, 0}, false},     {box, {0, 0, -3.001}, false},      {sphere, {2, 0, 0}, true},
      {sphere, {0, -2, 0}, true},      {sphere, {0, 0, 2.001}, false},    {sphere, {1.5, 1.5, 0}, false},
      {capsule, {2.5, 0, 0}, true},    {capsule, {-2.5, 0, 0}, true},     {capsule, {0, 0.5, 0}, true},
      {capsule, {1.9, 0, -0.5}, true}, {capsule, {2.501, 0, 0}, false},   {capsule, {0, 0.501, 0}, false},
  };
  for (const Case& c : cases) {
    // Adding the local point is enough only because this pose has no rotation.
    const Vec3 q = pose.position + c.local;
    const auto inside = shape_contains_point(c.shape, q);
    ASSERT_TRUE(inside.has_value()) << error_text(inside);
    EXPECT_EQ(*inside, c.inside) << c.shape.index() << " " << c.local.x << " " << c.local.y << " " << c.local.z;
  }
}

TEST(ShapeContainsPoint, FollowsTheShapesRotation) {
  // A quarter turn about y: the box's long local z axis lies along world +x.
  const double s = std::sqrt(0.5);
  const BoxShape box{{0, s, 0, s, {0, 0, 0}}, 0.5, 0.5, 3};
  EXPECT_TRUE(*shape_contains_point(box, {2.9, 0, 0}));
  EXPECT_FALSE(*shape_contains_point(box, {0, 0, 2.9}));
  // The same turn takes local +x to world -z. The point at 2.4 is beyond the half height of 2 but
  // within the rounded end, which reaches 2.5.
  const CapsuleShape capsule{{0, s, 0, s, {0, 0, 0}}, 0.5, 2};  // axis along world -z
  EXPECT_TRUE(*shape_contains_point(capsule, {0, 0, -2.4}));
  EXPECT_FALSE(*shape_contains_point(capsule, {2.4, 0, 0}));
}

TEST(ShapeContainsPoint, CapsuleOfHalfHeightZeroIsItsSphere) {
  // On the surface, where both sums are exact.
  const CollisionPose centre = at({1, 2, 3});
  // The first six have whole-number squares that add up to exactly 25, the radius squared. The
  // last one gives 25.000001 and is just outside.
  const Vec3 surface[] = {{5, 0, 0}, {0, -5, 0}, {0, 0, 5}, {3, 4, 0}, {0, -3, -4}, {-4, 0, 3}, {3, 4, 0.001}};
  for (const Vec3& l : surface) {
    const Vec3 q = centre.position + l;
    EXPECT_EQ(*shape_contains_point(SphereShape{centre, 5}, q), *shape_contains_point(CapsuleShape{centre, 5, 0}, q));
  }
  // Around the surface in any pose. The two sums add their squares in different orders, so a point
  // within rounding of the surface may fall either way; these stay clear of that.
  samples::Sampler rng(7);
  for (int i = 0; i < 200; ++i) {
    const CollisionPose pose = rng.pose(rng.point(-20, 20));
    const double r = rng.uniform(0.1, 3);
    double scale = rng.uniform(0.5, 1.5);
    // Moves a scale that falls almost on the surface to 1.1, clearly outside, so that rounding
    // cannot decide the answer.
    if (std::abs(scale - 1) < 1e-9) scale = 1.1;
    const Vec3 q = pose.position + scale * r * rng.unit();
    EXPECT_EQ(*shape_contains_point(SphereShape{pose, r}, q), *shape_contains_point(CapsuleShape{pose, r, 0}, q)) << i;
  }
}

TEST(ShapeContainsPoint, RefusesWhatItCannotEvaluate) {
  const CollisionPose good = at({0, 0, 0});
  const CollisionPose far = at({kInf, 0, 0});
  const CollisionPose tilted{0, 0, 0, 1.003, {0, 0, 0}};
  const TrianglesShape cube{true, *shape_triangles(BoxShape{good, 1, 1, 1})};
  struct Case {
    CollisionShape shape;
    Vec3 point;
    const char* text;
  };
  const Vec3 nan_point{0, kNaN, 0};
  // The groups follow the order of the checks: the point first, then the pose, then the
  // dimensions. A tilted capsule with a half height of -1 therefore reports its rotation, and a
  // NaN point hides a negative half height.
  const Case cases[] = {
      // A NaN point, whatever the shape, even an empty list or a shape that is itself invalid.
      {BoxShape{good, 1, 1, 1}, nan_point, "nonfinite geometry"},
      {SphereShape{good, 1}, nan_point, "nonfinite geometry"},
      {CapsuleShape{good, 1, 1}, nan_point, "nonfinite geometry"},
      {cube, nan_point, "nonfinite geometry"},
      {TrianglesShape{false, {}}, nan_point, "nonfinite geometry"},
      {TrianglesShape{true, {}}, {kInf, 0, 0}, "nonfinite geometry"},
      {CapsuleShape{good, 1, -0.1}, nan_point, "nonfinite geometry"},
      // The pose.
      {SphereShape{far, 1}, {0, 0, 0}, "nonfinite geometry"},
      {BoxShape{far, 1, 1, 1}, {0, 0, 0}, "nonfinite geometry"},
      {BoxShape{tilted, 1, 1, 1}, {0, 0, 0}, "invalid collision rotation"},
      {CapsuleShape{tilted, 1, -1}, {0, 0, 0}, "invalid collision rotation"},
      // The capsule's half height.
      {CapsuleShape{good, 1, -0.1}, {0, 0, 0}, "invalid rounded shape dimensions"},
      {CapsuleShape{good, 1, kNaN}, {0, 0, 0}, "invalid rounded shape dimensions"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(shape_contains_point(c.shape, c.point)), c.text) << c.shape.index();
  }
}

TEST(ShapeContainsPoint, OnlyAConvexNonEmptyTriangleListContainsPoints) {
  const std::vector<Triangle> cube = *shape_triangles(BoxShape{at({0, 0, 0}), 1, 1, 1});
  struct Case {
    bool convex;
    Vec3 point;
    bool inside;
  };
  // The cube reaches from -1 to 1 on each axis. Points on a face or corner count as inside, and a
  // list not marked convex contains nothing, even though its triangles are the same closed cube.
  const Case cases[] = {
      {true, {0, 0, 0}, true},          // the centre
      {true, {1, 0.3, -0.2}, true},     // on a face: the product is 0
      {true, {1, 1, 1}, true},          // a corner
      {true, {1.001, 0, 0}, false},     // 1 mm outside a face
      {true, {0, -1.001, 0.5}, false},
      {false, {0, 0, 0}, false},        // not convex: not even its centroid
      {false, {0.5, 0.5, 0.5}, false},
  };
  for (const Case& c : cases) {
    const auto inside = shape_contains_point(TrianglesShape{c.convex, cube}, c.point);
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(*inside, c.inside) << c.convex << " " << c.point.x << " " << c.point.y << " " << c.point.z;
  }
  // An empty list has no face that could exclude a point, so it needs an answer of its own: false,
  // and not an error.
  EXPECT_FALSE(*shape_contains_point(TrianglesShape{true, {}}, {0, 0, 0}));
  // The triangles' coordinates are not examined here: a NaN vertex still gives an answer.
  std::vector<Triangle> broken = cube;
  broken[3].b.x = kNaN;
  // Only the presence of an answer is checked, not which one, because a NaN vertex makes the plane
  // comparisons meaningless.
  EXPECT_TRUE(shape_contains_point(TrianglesShape{true, broken}, {0, 0, 0}).has_value());
}

}  // namespace
}  // namespace drovara::collision::math
